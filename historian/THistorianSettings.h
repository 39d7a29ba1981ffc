#pragma once
#include "historian/HistorianSettings.h"

#include <QDialog>
#include <memory>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QThread;

// «Центральный архив»: the [Historian] settings, and a check of the server that says in Russian what
// is wrong. The check runs on a thread of its own; the dialog stays live meanwhile.
class THistorianSettings : public QDialog {
    Q_OBJECT
public:
    explicit THistorianSettings(const HistorianSettings &settings, QWidget *parent = nullptr);
    ~THistorianSettings() override;

    HistorianSettings settings() const;

    void CheckBtnClick();
    void OkBtnClick();
    bool checking() const { return checker_ != nullptr; }

    QCheckBox *EnabledBox = nullptr;
    QLineEdit *ConnectionEdt = nullptr;
    QLineEdit *StationEdt = nullptr;
    QPushButton *CheckBtn = nullptr;
    QPushButton *OkBtn = nullptr;
    QPushButton *CancelBtn = nullptr;
    QLabel *ResultLabel = nullptr;

signals:
    void checked(bool ok, const QString &text);

private:
    void showResult(bool ok, const QString &text);
    QThread *checker_ = nullptr;
};
