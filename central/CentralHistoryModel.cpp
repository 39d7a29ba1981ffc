/*
 * Serves a filtered station history to a table view, 200 records per page. rows_ holds the
 * reader's count. record() reads the page holding a row on its first use and keeps it in pages_.
 * setFilter, setLogs and refresh change the reader or count again, clearing or trimming that cache
 * inside reset or insert notifications so the view asks again.
 */
#include "central/CentralHistoryModel.h"
#include "history/LogPaging.h"

#include <limits>

CentralHistoryModel::CentralHistoryModel(StationPageReader &reader, QStringList fields, QStringList deviceNames,
                                         QObject *parent)
    : QAbstractTableModel(parent), reader_(reader), fields_(std::move(fields)), devices_(std::move(deviceNames))
{
    headers_ = LogCells::headers(fields_);
}

int CentralHistoryModel::rowCount(const QModelIndex &parent) const
{
    // Qt rows are int, so a larger history is capped at INT_MAX rows.
    return parent.isValid() ? 0 : int(std::min<qint64>(rows_, std::numeric_limits<int>::max()));
}

int CentralHistoryModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(headers_.size());
}

const MessageRecord *CentralHistoryModel::record(qint64 row) const
{
    if (row < 0 || row >= rows_)
        return nullptr;
    // Row 450 lies on page 2 at offset 50, so that page is read from record 400 for 200 rows.
    const qint64 page = row / PageRows;
    auto it = pages_.find(page);
    if (it == pages_.end()) {
        // Rather than evicting single pages, the whole cache is dropped once it holds more than
        // 256 pages.
        if (pages_.size() > 256)
            pages_.clear();
        it = pages_.insert(page, reader_.page(page * PageRows, PageRows));
    }
    const qint64 k = row - page * PageRows;
    // A page shorter than the count expected gives nullptr, and data then shows an empty cell.
    return k < it->size() ? &it->at(k) : nullptr;
}

QVariant CentralHistoryModel::data(const QModelIndex &index, int role) const
{
    if (role != Qt::DisplayRole || !index.isValid() || index.column() >= fields_.size())
        return {};
    const MessageRecord *r = record(index.row());
    return r ? LogCells::fieldText(*r, fields_.at(index.column()), devices_) : QString();
}

QVariant CentralHistoryModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole || orientation != Qt::Horizontal || section >= headers_.size())
        return {};
    return headers_.at(section);
}

bool CentralHistoryModel::setFilter(const QString &text)
{
    beginResetModel();
    pages_.clear();
    const bool ok = reader_.setFilter(text);
    // A rejected filter leaves the grid with zero rows.
    rows_ = ok ? reader_.count() : 0;
    endResetModel();
    return ok;
}

void CentralHistoryModel::setLogs(const QList<CentralArchive::Log> &logs)
{
    beginResetModel();
    pages_.clear();
    reader_.setLogs(logs);
    rows_ = reader_.valid() ? reader_.count() : 0;
    endResetModel();
}

void CentralHistoryModel::refresh()
{
    if (!reader_.valid())
        return;
    const qint64 n = reader_.count();
    // A history that shrank cannot be shown by inserting rows, so the whole model resets.
    if (n < rows_) {
        beginResetModel();
        pages_.clear();
        rows_ = n;
        endResetModel();
        return;
    }
    if (n == rows_)
        return;
    // The last page held may have been short.
    pages_.remove(rows_ / PageRows);
    // The inserted range is capped at INT_MAX, the same as rowCount.
    beginInsertRows({}, int(rows_), int(std::min<qint64>(n, std::numeric_limits<int>::max()) - 1));
    rows_ = n;
    endInsertRows();
}
