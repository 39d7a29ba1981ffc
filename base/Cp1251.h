#pragma once
#include <QByteArray>
#include <QString>

// The Windows Cyrillic code page, as the Windows program wrote its files. All 256 bytes decode
// (the one unassigned byte, 0x98, to U+0098), so bytes read and written back stay as they were.
namespace Cp1251 {
QString decode(const QByteArray &bytes);
// False when the text holds a character the code page does not have.
bool canEncode(const QString &text);
// Characters the code page does not have become '?'.
QByteArray encode(const QString &text);
} // namespace Cp1251
