#pragma once
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>

class Dialogs;
class LogPageReader;
class LogRead;
class QWidget;

// «Экспорт всего…»: the whole filtered log into one file, a chunk at a time with a progress box, memory
// flat however long the log. The station's history tab writes its one log; the central viewer writes a
// station's logs one after the other, so both write the same bytes for the same records.
namespace ExportAll {

// One log's reader, with the filter set and counted, read up to upTo (its lastSeenId at the count).
struct Part {
    LogPageReader *reader = nullptr;
    qint64 upTo = 0;
    qint64 count = 0; // for the progress only
};

struct Job {
    QString caption = QStringLiteral("Экспорт всего журнала");
    QString fileName;           // chosen already
    QStringList fields;         // the grid's columns
    QStringList deviceNames;    // by device ID
    double from = 0, upper = 0; // the records shown: History's date test
    QList<Part> parts;
    LogRead *logRead = nullptr;   // each chunk read in turn with the log's other readers (none: no lock)
    std::function<bool()> giveUp; // true: stop (the program is closing)
};

// Written aside and renamed into place at the end: a cancelled or failed export leaves no part of itself
// under the chosen name, and an older file there stays as it was. Windows-1251 until a field turns out
// not to fit it; then, if the operator agrees, the export starts over in UTF-8. Errors are said through
// dialogs. parent owns the progress box; when it goes away the export stops. True when the file was
// written whole.
bool run(QWidget *parent, Dialogs &dialogs, const Job &job);

} // namespace ExportAll
