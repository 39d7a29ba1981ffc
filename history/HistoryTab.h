#pragma once
#include "base/LogRead.h"
#include "history/HistoryFilter.h"
#include "history/LogPaging.h"
#include "store/LogPageReader.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QScrollBar;
class QTableWidget;
class QTimer;
class Clock;
class ConfigStore;
class Dialogs;
class IniFile;
class Station;

// The history tab: the filtered log in a paged grid with its own scroll bar, the channel, register,
// events and time filters, export and printing. It reads the log only.
class HistoryTab : public QWidget {
    Q_OBJECT
public:
    explicit HistoryTab(Station &station, QWidget *parent = nullptr);
    ~HistoryTab() override;

    // Handlers.
    void LogSheetShow();
    void TimerHistoryTimer();
    void UpdHistClick();
    void EventsGridEnter();
    void HistoryScrollBarChange(int position);
    void EventsGridKeyUp(int key);
    void EventsGridMouseWheelUp();
    void EventsGridMouseWheelDown();
    void EventsBoxClick();
    void btnApplyFiltClick();
    void ChannelFEditEnter();
    void ChannelFEditChange();
    void ChannelFEditExit();
    void ChannelFBoxEnter();
    void ChannelFBoxExit();
    void ChannelFBoxClickCheck(int index);
    void RegFEditEnter();
    void RegFEditChange();
    void RegFEditExit();
    void RegFBoxExit();
    void RegFBoxClickCheck(int index);
    void HistTimeFromEnter();
    void HistTimeToEnter();
    void HistTimeFromExit();
    void HistTimeToExit();
    void SaveToFileBtnClick();
    void HistPrintBtnClick();
    void ExportAllBtnClick();

    QString BuildHistoryFilter();
    // Export rows of the records the grid would show (dated from..upper) under the columns of fields.
    static QList<QStringList> exportRows(const QList<MessageRecord> &records, const QStringList &fields,
                                         const QStringList &deviceNames, double from, double upper);
    // Rows a page of the grid's present height holds, the header row included (at least 2).
    int pageRows() const;

    // Filter and refresh state; the lists live as long as the tab, read from the settings when it is shown.
    HistoryFilter::Lists Filters;
    double HistFrom = 0, HistTo = 0;
    bool FilterEditorActive = false;
    bool HistoryRefreshing = false;
    bool KeepSelection = false;
    int ScrollDirection = 0;
    qint64 LastScrollPos = 0;
    QStringList DeviceNames;
    QString HistorySaveName = QStringLiteral("История.csv");

    // Controls.
    QLabel *ChannelLabel = nullptr, *RegLabel = nullptr, *TimeFromLabel = nullptr, *TimeToLabel = nullptr;
    QLineEdit *ChannelFEdit = nullptr, *RegFEdit = nullptr, *HistTimeFrom = nullptr, *HistTimeTo = nullptr;
    QListWidget *ChannelFBox = nullptr, *RegFBox = nullptr;
    QCheckBox *EventsBox = nullptr;
    QPushButton *btnApplyFilt = nullptr, *UpdHist = nullptr, *SaveToFileBtn = nullptr, *HistPrintBtn = nullptr,
                *ExportAllBtn = nullptr;
    QTableWidget *EventsGrid = nullptr;
    QScrollBar *HistoryScrollBar = nullptr;
    QTimer *TimerHistory = nullptr;
    QProgressBar *HistoryProgress = nullptr;
    QLabel *HistoryProgressText = nullptr;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void buildUi();
    void fillChannelBox();
    void fillRegisterBox();
    void showChosen(); // the choice in force, in the empty search fields
    void placeDropDown(QListWidget *box, QLineEdit *under);
    bool pointerInside(QListWidget *box) const;
    void cutGrid();
    void setCell(int row, int column, const QString &text);
    int cellWidth(int row, int column) const; // 0-based row of the widget
    void widenColumn(int column, int width);
    void moveCursor(int delta);
    int cursorRow() const;    // 1-based row of the page (0 is the header)
    int gridRowCount() const; // rows including the header
    LogPaging::ScrollBar bar() const;
    void stepScrollBar(int delta);
    void refresh(int P, bool wasLast);
    bool shown(const MessageRecord &r, double upper) const;
    QList<RegisterRow> registers();

    LogPageReader &reader();

    Station &station_;
    std::unique_ptr<LogPageReader> reader_;
    QString gridFilter_ = QStringLiteral(" "); // the filter the columns were built for
    LogRead logRead_;
};
