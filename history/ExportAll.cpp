/*
 * Writes the log records of every Part of a Job into one file: a header line, then the records in
 * chunks, with a window-modal progress dialog. It starts in Windows-1251 through LogExport's fast
 * path; when that path meets a cell it cannot encode, the general path builds the rows with
 * HistoryTab::exportRows, finds the offending cell and asks whether to switch to UTF-8 with a
 * byte-order mark. If the user agrees, the file is begun anew from the first part. Each return
 * except the last happens before SafeFile::commit, so a cancel, a lost turn or an error returns
 * false.
 */
#include "history/ExportAll.h"
#include "base/Cp1251.h"
#include "base/Dialogs.h"
#include "base/LogRead.h"
#include "base/SafeFile.h"
#include "history/GridExport.h"
#include "history/HistoryTab.h"
#include "history/LogExport.h"
#include "store/LogPageReader.h"
#include "store/LogRecords.h"

#include <QPointer>
#include <QProgressDialog>
#include <QScopeGuard>
#include <climits>
#include <memory>

namespace ExportAll {

namespace {
// Records per read: bounds how long one turn at the log lasts and how much one chunk holds.
constexpr int kChunk = 2000;
}

bool run(QWidget *parent, Dialogs &dialogs, const Job &job)
{
    const QString &caption = job.caption;
    const QStringList headers = LogCells::headers(job.fields);
    const int columns = int(headers.size());
    // The sum of the parts' counts is the progress maximum, capped at INT_MAX because
    // QProgressDialog takes int.
    qint64 total = 0;
    for (const Part &p : job.parts)
        total += p.count;

    GridExport::Encoding encoding = GridExport::Encoding::Cp1251;
    std::unique_ptr<SafeFile> file;
    // Makes a new SafeFile on each call, so a switch to UTF-8 replaces the Windows-1251 file, and
    // writes the current encoding's byte-order mark and the header line.
    const auto start = [&] {
        file = std::make_unique<SafeFile>(job.fileName);
        return file->open() && file->write(GridExport::byteOrderMark(encoding) +
                                           GridExport::encode(GridExport::lineText(headers, columns), encoding));
    };
    const auto failed = [&] {
        dialogs.message(caption, file->errorString(), Dialogs::Icon::Stop, Dialogs::Ok);
        return false;
    };
    if (!start())
        return failed();
    // On the heap: the parent may be closed while the progress runs the message loop.
    const QPointer<QProgressDialog> progress = new QProgressDialog(QStringLiteral("Экспорт журнала..."),
                                                                   QStringLiteral("Отмена"), 0,
                                                                   int(std::min<qint64>(total, INT_MAX)), parent);
    // Deletes the progress dialog on every return; if the parent already took it, the pointer is
    // null and nothing is deleted.
    const auto dropProgress = qScopeGuard([&progress] { delete progress.data(); });
    progress->setObjectName(QStringLiteral("ExportAllProgress"));
    progress->setWindowTitle(caption);
    progress->setWindowModality(Qt::WindowModal);
    progress->setMinimumDuration(0);
    progress->setValue(0);
    // True when the dialog is gone or cancelled, or when the job's giveUp callback asks to stop.
    const auto stop = [&] { return !progress || progress->wasCanceled() || (job.giveUp && job.giveUp()); };
    // Each chunk is one short read, taken in turn with the other readers of the log.
    const auto turn = [&] { return job.logRead ? job.logRead->take(parent) : LogRead::Ticket(); };

    qsizetype part = 0;
    // after is the last record id written in the current part (0: from its start); done counts
    // records written overall.
    qint64 after = 0, done = 0;
    // Windows-1251 lines made straight from the rows; the first cell that does not encode hands the
    // export to the general way below, which finds it again and asks.
    LogExport fast(job.fields, job.deviceNames, job.from, job.upper);
    bool fastWay = true;
    while (part < job.parts.size()) {
        const Part &p = job.parts.at(part);
        // Only while still in Windows-1251; after a switch to UTF-8 the general path handles every
        // chunk.
        if (fastWay && encoding == GridExport::Encoding::Cp1251) {
            QByteArray bytes;
            LogExport::Chunk c;
            try {
                const LogRead::Ticket ticket = turn();
                // A turn that was not granted abandons the export.
                if (job.logRead && !ticket.owns())
                    return false;
                c = fast.append(*p.reader, after, p.upTo, kChunk, bytes);
            } catch (const std::exception &e) {
                dialogs.showError(QString::fromUtf8(e.what()));
                return false;
            }
            // The dialog, and so the parent, may have gone while the read ran.
            if (!progress)
                return false;
            // The fast chunk's bytes are dropped and the same chunk is read again by the general
            // path from the same after.
            if (!c.encoded) {
                fastWay = false;
                continue;
            }
            // An empty read ends this part; the next part starts from id 0.
            if (c.read == 0) {
                ++part;
                after = 0;
                continue;
            }
            if (!file->write(bytes))
                return failed();
            after = c.lastId;
            done += c.read;
            progress->setValue(int(std::min<qint64>(done, progress->maximum())));
            if (stop())
                return false;
            continue;
        }
        QList<MessageRecord> chunk;
        try {
            const LogRead::Ticket ticket = turn();
            if (job.logRead && !ticket.owns())
                return false;
            chunk = p.reader->after(after, p.upTo, kChunk);
        } catch (const std::exception &e) {
            dialogs.showError(QString::fromUtf8(e.what()));
            return false;
        }
        if (!progress)
            return false;
        if (chunk.isEmpty()) {
            ++part;
            after = 0;
            continue;
        }
        const QList<QStringList> rows = HistoryTab::exportRows(chunk, job.fields, job.deviceNames, job.from, job.upper);
        const QString text = GridExport::text(rows, columns);
        // The check runs over the whole chunk's text; firstUnencodable then locates the cell to
        // name in the question.
        if (encoding == GridExport::Encoding::Cp1251 && !Cp1251::canEncode(text)) {
            const auto bad = GridExport::firstUnencodable(rows);
            // Gives up if no cell is found, if the user declines, or if the dialog vanished while
            // the question was open.
            if (!bad || !GridExport::askForUtf8(dialogs, caption, headers.value(bad->column), *bad) || !progress)
                return false;
            encoding = GridExport::Encoding::Utf8Bom;
            // Everything restarts from the first part, as the new file holds only the header so
            // far.
            part = 0;
            after = done = 0;
            progress->setValue(0);
            if (!start())
                return failed();
            continue;
        }
        if (!file->write(GridExport::encode(text, encoding)))
            return failed();
        after = chunk.last().id;
        done += chunk.size();
        progress->setValue(int(std::min<qint64>(done, progress->maximum())));
        if (stop())
            return false;
    }
    // Filled to the end, since done may fall short of the parts' counts.
    progress->setValue(progress->maximum());
    // The file is committed only here, after every part is written.
    if (!file->commit())
        return failed();
    return true;
}

} // namespace ExportAll
