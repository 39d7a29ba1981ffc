#include "config/TSerialParameters.h"

TSerialParameters::TSerialParameters(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("SerialParameters"));
    setWindowTitle(QStringLiteral("Параметры порта"));
    setModal(false);
}
