#pragma once
#include "base/LogRead.h"

#include <QStringList>
#include <QWidget>
#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QProgressBar;
class QPushButton;
class QScrollBar;
class QTableWidget;
class QTimer;
class LogPages;
class LogView;

// A channel's logged values as a paged three-column table in a window of its own, refreshed every
// ten seconds. The first instance is the template the per-channel windows copy.
class TTableView : public QWidget {
    Q_OBJECT
public:
    explicit TTableView(LogView &view, QWidget *parent = nullptr);
    ~TTableView() override;

    static constexpr const char *NowItem = "Сейчас";

    // Set by the opener from the channel's Channels row.
    int ChannelKey = -1; // the Channels row ID
    int DeviceID = 0;
    int Register = 0;
    int ChannelNum = 0;
    QString ChannelName;
    bool KeepSelection = false; // keep the cursor row across refreshes, else follow the last row

    // Controls, named as the rest of the program finds them.
    QTableWidget *StringGrid1 = nullptr;
    QScrollBar *HistoryScrollBar = nullptr;
    QComboBox *TableFrom = nullptr, *TableTo = nullptr, *TableInterval = nullptr;
    QPushButton *RegFBtn = nullptr, *ApplyBtn = nullptr, *SaveBtn = nullptr, *PrintBtn = nullptr, *CancelBtn = nullptr,
                *PrevOn = nullptr, *NextOn = nullptr;
    QListWidget *RegFBox = nullptr;
    QCheckBox *EventsBox = nullptr;
    QTimer *Timer1 = nullptr, *TimerOnShow = nullptr;
    QProgressBar *HistoryProgress = nullptr;
    QLabel *HistoryProgressText = nullptr;

    // Window state.
    QStringList TableRegisterSelection; // Register values checked in the register list
    QStringList ShownRegisterNumbers;   // Register values parallel to the items of RegFBox
    QStringList TableEvents, TableFields;
    QString RegisterClause;
    double ClauseFrom = 0; // the bounds RegisterClause was built with
    std::optional<double> ClauseTo;
    double TableFromValue = 0;
    double TableToValue = 0;
    int ScrollDirection = 0;
    int LastScrollPos = 0;
    bool TableEditorActive = false;
    bool TableBusy = false;

    // Handlers.
    void FormCreate();
    void FormShow();
    void TimerOnShowTimer();
    void ApplyBtnClick();
    void Timer1Timer();
    void EventsBoxClick();
    void TableIntervalChange();
    void TableToChange();
    void RegFBtnClick();
    void RegFBoxClickCheck(QListWidgetItem *item);
    void RegFBoxExit();
    void StringGrid1Enter();
    void HistoryScrollBarChange();
    void StringGrid1KeyUp(int key);
    void StringGrid1MouseWheelUp();
    void StringGrid1MouseWheelDown();
    void SaveBtnClick();
    void PrintBtnClick();
    void CancelBtnClick();

    // The refresh of the page (also run by apply, the events box and the scroll bar).
    void Refresh();
    // R: the grid's height in default rows.
    int PageRows() const;
    // Rows as the grid counts them, the header row included, and the cursor row in that count.
    int RowCount() const;
    int CursorRow() const;
    // "Сейчас" (or nothing) in "До": the upper bound follows the clock.
    bool ToIsNow() const;

protected:
    void showEvent(QShowEvent *e) override;
    bool eventFilter(QObject *watched, QEvent *e) override;

private:
    void buildUi();
    void setCursorRow(int row);
    void cutGrid();
    void fillRow(int row, const QStringList &cells);
    void widenColumns();
    void comeBackToFront();
    void keepOnScreen();
    void placeRegisterList();
    void navigate(int input); // a LogPaging::Input

    LogView &station_;
    std::unique_ptr<LogPages> reader_;
    LogRead logRead_;
};
