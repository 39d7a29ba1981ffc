/*
 * Builds and runs the non-modal serial parameters dialog. It has five read-only lists (speed, data
 * bits, parity, stop bits, flow control), a hidden line-info label, and OK and Cancel buttons.
 * ShowPortParams preselects the lists from a stored port row, and ShowLine fills and reveals the
 * label. OK stores the Params text of the selections in PortParams and hides the dialog; Cancel,
 * Escape and the close box clear PortParams and hide it, so a caller reading PortParams after the
 * hide can tell OK from cancel. Choice gathers the list indexes, the speed text and PortParams for
 * an apply.
 */
#include "config/TSerialParameters.h"
#include "serial/NetLine.h"
#include "serial/PortParams.h"
#include "store/Rows.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

TSerialParameters::TSerialParameters(QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("SerialParameters"));
    setWindowTitle(QStringLiteral("Параметры порта"));
    setAccessibleName(windowTitle());
    setModal(false);

    auto *grid = new QGridLayout(this);
    int row = 0;
    // Adds one labelled list per grid row and advances the row. The box and its label are named
    // after the field so both can be found by object name, and the label is the box's buddy.
    auto addList = [&](const char *name, const QString &caption, const QStringList &entries) {
        auto *label = new QLabel(caption, this);
        label->setObjectName(QLatin1String(name) + QStringLiteral("Label"));
        auto *box = new QComboBox(this);
        box->setObjectName(QLatin1String(name));
        box->setEditable(false);
        box->addItems(entries);
        // The first entry starts selected, so a list with entries never starts at index -1.
        box->setCurrentIndex(0);
        label->setBuddy(box);
        box->setAccessibleName(caption);
        grid->addWidget(label, row, 0);
        grid->addWidget(box, row, 1);
        ++row;
        return box;
    };
    PortSpeed = addList("PortSpeed", QStringLiteral("Скорость"), PortParamsText::speedEntries());
    PortBitW = addList("PortBitW", QStringLiteral("Бит данных"), PortParamsText::dataBitsEntries());
    PortParity = addList("PortParity", QStringLiteral("Четность"), PortParamsText::parityEntries());
    PortStopBit = addList("PortStopBit", QStringLiteral("Стоп-биты"), PortParamsText::stopBitsEntries());
    PortFlow = addList("PortFlow", QStringLiteral("Управление потоком"), PortParamsText::flowEntries());

    LineInfo = new QLabel(this);
    LineInfo->setObjectName(QStringLiteral("LineInfo"));
    LineInfo->setWordWrap(true);
    LineInfo->setTextInteractionFlags(Qt::TextSelectableByMouse);
    LineInfo->setAccessibleName(QStringLiteral("Линия порта"));
    // Stays hidden until ShowLine; it spans both grid columns under the lists.
    LineInfo->hide();
    grid->addWidget(LineInfo, row++, 0, 1, 2);

    OKBtn = new QPushButton(QStringLiteral("OK"), this);
    OKBtn->setObjectName(QStringLiteral("OKBtn"));
    OKBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("Отмена"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(OKBtn);
    buttons->addWidget(CancelBtn);
    grid->addLayout(buttons, row, 0, 1, 2);
    // With a fixed-size constraint the dialog always takes its layout's size hint, so revealing
    // LineInfo grows it; the 420-pixel cap plus word wrap stops long device paths from widening it
    // further.
    grid->setSizeConstraint(QLayout::SetFixedSize);
    LineInfo->setMaximumWidth(420);

    connect(OKBtn, &QPushButton::clicked, this, &TSerialParameters::OKBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &TSerialParameters::CancelBtnClick);

    adjustSize();
    // Centred on the primary screen's free area; with no primary screen the dialog keeps its
    // default position.
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

QString TSerialParameters::SelectedParams() const
{
    // The Params text is built from list indexes, not entry texts, and leaves out speed, which a
    // port row keeps in its own speed field.
    return FormatPortParams(PortBitW->currentIndex(), PortParity->currentIndex(), PortStopBit->currentIndex(),
                            PortFlow->currentIndex());
}

DialogChoice TSerialParameters::Choice() const
{
    DialogChoice c;
    // An empty speed text marks the no-selection state that ShowPortParams leaves when the stored
    // speed is not among the entries.
    c.speedText = PortSpeed->currentIndex() >= 0 ? PortSpeed->currentText() : QString();
    c.dataBits = PortBitW->currentIndex();
    c.parity = PortParity->currentIndex();
    c.stopBits = PortStopBit->currentIndex();
    c.flow = PortFlow->currentIndex();
    c.portParams = PortParams;
    return c;
}

void TSerialParameters::OKBtnClick()
{
    PortParams = SelectedParams();
    // Hidden rather than accepted: the dialog is non-modal and reused, so the result is carried in
    // PortParams, not in a dialog return code.
    hide();
}

void TSerialParameters::CancelBtnClick()
{
    PortParams.clear();
    hide();
}

// Routes Escape and the close box through CancelBtnClick, so they clear PortParams exactly as the
// button does.
void TSerialParameters::reject() { CancelBtnClick(); }

void TSerialParameters::ShowPortParams(const PortRow &row)
{
    // A stored speed missing from the list makes findText return -1, which clears the selection.
    PortSpeed->setCurrentIndex(PortSpeed->findText(QString::number(row.speed), Qt::MatchExactly));
    // An unreadable text shows the settings the port is opened with: the defaults.
    const QString text = row.params;
    const LineParams p = PortParamsOrDefaults(text);
    // Data bits are found by their number's text only when the stored text parses; otherwise entry
    // 0 is used. The parity, stop-bit and flow codes serve directly as list indexes.
    PortBitW->setCurrentIndex(ParsePortParams(text) ? PortBitW->findText(QString::number(p.dataBits), Qt::MatchExactly)
                                                    : 0);
    PortParity->setCurrentIndex(p.parityCode);
    PortStopBit->setCurrentIndex(p.stopBitsCode);
    PortFlow->setCurrentIndex(p.flowCode);
}

QString TSerialParameters::LineText(const QString &key, const QString &devicePath, const PortNames::LineTiming &t)
{
    QStringList lines;
    if (NetLine::isListen(devicePath)) {
        lines << QStringLiteral("Входящее соединение шлюза: %1").arg(devicePath)
              << QStringLiteral("Скорость, биты и чётность задаёт шлюз: здесь они не действуют.");
    } else if (NetLine::isNetwork(devicePath)) {
        lines << QStringLiteral("Сервер устройств: %1").arg(devicePath)
              << QStringLiteral("Скорость, биты и чётность задаёт сервер устройств: здесь они не действуют.");
    } else if (!devicePath.isEmpty()) {
        lines << QStringLiteral("Устройство: %1").arg(devicePath);
    }
    // The timing lines are added in every case, so an empty, non-network path yields just these
    // two. For key "COM3" the hint reads "COM3.AnswerMs, COM3.SettleMs, COM3.GapMs".
    lines << QStringLiteral("Окно ответа %1 мс, тишина после сбоя %2 мс, пауза между кадрами %3 мс")
                 .arg(t.answerMs)
                 .arg(t.settleMs)
                 .arg(t.gapMs)
          << QStringLiteral("(файл настроек, раздел [SerialPorts]: %1.AnswerMs, %1.SettleMs, %1.GapMs)").arg(key);
    return lines.join(QLatin1Char('\n'));
}

void TSerialParameters::ShowLine(const QString &key, const QString &devicePath, const PortNames::LineTiming &timing)
{
    LineInfo->setText(LineText(key, devicePath, timing));
    LineInfo->show();
    // Needed because of the fixed-size constraint: the dialog must grow to fit the newly shown,
    // wrapped text.
    adjustSize();
}
