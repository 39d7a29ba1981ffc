/*
 * Holds the dialog's entry lists and converts between the Params text and LineParams, each code
 * being an index into its list. Parsing cuts the text at the first of each separator in turn and
 * maps every piece exactly; formatting writes the entries back, so a text written for codes within
 * their lists reads back to the same codes.
 */
#include "serial/PortParams.h"

namespace PortParamsText {

QStringList speedEntries()
{
    // The order is the code order: index 0 is 115200, descending to 1200.
    return {QStringLiteral("115200"), QStringLiteral("57600"), QStringLiteral("38400"), QStringLiteral("28800"),
            QStringLiteral("19200"),  QStringLiteral("14400"), QStringLiteral("9600"),  QStringLiteral("4800"),
            QStringLiteral("2400"),   QStringLiteral("1200")};
}

QStringList dataBitsEntries() { return {QStringLiteral("8"), QStringLiteral("7")}; }

QStringList parityEntries() { return {QStringLiteral("Нет"), QStringLiteral("Чет"), QStringLiteral("Нечет")}; }

QStringList stopBitsEntries() { return {QStringLiteral("1"), QStringLiteral("1,5"), QStringLiteral("2")}; }

QStringList flowEntries() { return {QStringLiteral("Нет"), QStringLiteral("Аппаратное"), QStringLiteral("XON/XOFF")}; }

namespace {
int indexIn(const QStringList &entries, const QString &text)
{
    // Any mismatch, case or stray spaces included, gives code 0; " Чет" reads as no parity.
    const int i = entries.indexOf(text); // exact, case-sensitive
    return i < 0 ? 0 : i;
}
QString entryOrFirst(const QStringList &entries, int code)
{
    // A code out of range, e.g. 5 or -1, gives the first entry.
    return code >= 0 && code < entries.size() ? entries[code] : entries.first();
}
} // namespace

int parityCode(const QString &text) { return indexIn(parityEntries(), text); }
int stopBitsCode(const QString &text) { return indexIn(stopBitsEntries(), text); }
int flowCode(const QString &text) { return indexIn(flowEntries(), text); }

QString defaultText() { return QStringLiteral("8,Нет.1;Нет"); }

} // namespace PortParamsText

std::optional<LineParams> ParsePortParams(const QString &text)
{
    // Example "7,Чет.1,5;Аппаратное": data bits 7, then parity "Чет", then stop bits "1,5", then
    // flow "Аппаратное", giving codes 1, 1 and 1.
    const qsizetype comma = text.indexOf(QLatin1Char(','));
    if (comma < 0)
        return std::nullopt;
    bool ok = false;
    // Data bits are not range-checked: "9,Нет.1;Нет" keeps 9.
    const int dataBits = text.left(comma).toInt(&ok);
    if (!ok)
        return std::nullopt;
    QString rest = text.mid(comma + 1);

    const qsizetype dot = rest.indexOf(QLatin1Char('.'));
    if (dot < 0)
        return std::nullopt;
    const QString parity = rest.left(dot);
    rest = rest.mid(dot + 1);

    const qsizetype semi = rest.indexOf(QLatin1Char(';'));
    if (semi < 0)
        return std::nullopt;
    const QString stopBits = rest.left(semi);
    // Flow is everything after the first ';', with no further check.
    const QString flow = rest.mid(semi + 1);

    LineParams p;
    p.dataBits = dataBits;
    p.parityCode = PortParamsText::parityCode(parity);
    p.stopBitsCode = PortParamsText::stopBitsCode(stopBits);
    p.flowCode = PortParamsText::flowCode(flow);
    return p;
}

LineParams PortParamsOrDefaults(const QString &text) { return ParsePortParams(text).value_or(LineParams{}); }

QString FormatPortParams(const LineParams &p)
{
    using namespace PortParamsText;
    // Data bits are written as their number; the other overload writes them from the list, where
    // an index out of range gives "8".
    return QString::number(p.dataBits) + QLatin1Char(',') + entryOrFirst(parityEntries(), p.parityCode) +
           QLatin1Char('.') + entryOrFirst(stopBitsEntries(), p.stopBitsCode) + QLatin1Char(';') +
           entryOrFirst(flowEntries(), p.flowCode);
}

QString FormatPortParams(int dataBitsIndex, int parityIndex, int stopBitsIndex, int flowIndex)
{
    using namespace PortParamsText;
    return entryOrFirst(dataBitsEntries(), dataBitsIndex) + QLatin1Char(',') +
           entryOrFirst(parityEntries(), parityIndex) + QLatin1Char('.') +
           entryOrFirst(stopBitsEntries(), stopBitsIndex) + QLatin1Char(';') + entryOrFirst(flowEntries(), flowIndex);
}
