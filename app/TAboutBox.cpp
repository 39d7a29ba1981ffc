/*
 * Builds a modeless About dialog: the product name in a bold font four points larger, the version
 * from the KEST_VERSION build macro, one line of description, and an OK button. OK hides the
 * dialog instead of closing it, so the same instance can be shown again. The object names let each
 * widget be found by name.
 */
#include "app/TAboutBox.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

TAboutBox::TAboutBox(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("AboutBox"));
    setWindowTitle(QStringLiteral("О программе"));
    setModal(false);
    auto *layout = new QVBoxLayout(this);
    ProductName = new QLabel(QStringLiteral("КЕСТ Монитор"), this);
    ProductName->setObjectName(QStringLiteral("ProductName"));
    QFont f = ProductName->font();
    f.setPointSize(f.pointSize() + 4);
    f.setBold(true);
    ProductName->setFont(f);
    Version = new QLabel(QStringLiteral("Версия %1").arg(QStringLiteral(KEST_VERSION)), this);
    Version->setObjectName(QStringLiteral("Version"));
    auto *about = new QLabel(QStringLiteral("Станция контроля измерительных приборов (Modbus ASCII)"), this);
    OKButton = new QPushButton(QStringLiteral("OK"), this);
    OKButton->setObjectName(QStringLiteral("OKButton"));
    layout->addWidget(ProductName);
    layout->addWidget(Version);
    layout->addWidget(about);
    layout->addWidget(OKButton, 0, Qt::AlignRight);
    connect(OKButton, &QPushButton::clicked, this, &QDialog::hide);
}
