#include "table/TTableView.h"

TTableView::TTableView(QWidget *parent) : QWidget(parent, Qt::Window)
{
    setObjectName(QStringLiteral("TableView"));
    setWindowTitle(QStringLiteral("Таблица"));
    resize(480, 600);
}
