#pragma once
#include "central/StationReaders.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QStringList>

// The history grid's rows over a station's history in the archive: as many rows as the filter
// passes, read a page at a time when the view shows them, so a grid of millions scrolls without
// reading them all. refresh() counts again and adds the records forwarded meanwhile at the end.
class CentralHistoryModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    CentralHistoryModel(StationPageReader &reader, QStringList fields, QStringList deviceNames,
                        QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

    // False, with the reader's error, when the text is no valid filter; the grid is then empty.
    bool setFilter(const QString &text);
    // Counts again: new rows at the end are added, a changed history is shown anew.
    void refresh();
    void setLogs(const QList<CentralArchive::Log> &logs);
    // The record of a row, read when not held (nullptr past the end).
    const MessageRecord *record(qint64 row) const;

    static constexpr int PageRows = 200;

private:
    StationPageReader &reader_;
    QStringList fields_, headers_, devices_;
    qint64 rows_ = 0;
    mutable QHash<qint64, QList<MessageRecord>> pages_;
};
