/*
 * A dialog that edits the archive's enabled flag, connection text and station name, and checks a
 * server without blocking. Check first applies HistorianSettings::connectionProblem locally, then
 * runs CentralSchema::check on a QThread; the verdict reaches ResultLabel and the checked signal
 * through the thread's finished signal. OK validates the connection only when forwarding is
 * enabled, then accepts; the caller reads the trimmed values through settings().
 */
#include "historian/THistorianSettings.h"
#include "historian/CentralSchema.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

THistorianSettings::THistorianSettings(const HistorianSettings &s, QWidget *parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("HistorianSettings"));
    setWindowTitle(QStringLiteral("Центральный архив"));
    auto *layout = new QVBoxLayout(this);
    EnabledBox = new QCheckBox(QStringLiteral("Передавать журнал в центральный архив"), this);
    EnabledBox->setObjectName(QStringLiteral("EnabledBox"));
    EnabledBox->setChecked(s.enabled);
    layout->addWidget(EnabledBox);
    auto *form = new QFormLayout;
    ConnectionEdt = new QLineEdit(s.connection, this);
    ConnectionEdt->setObjectName(QStringLiteral("ConnectionEdt"));
    ConnectionEdt->setPlaceholderText(QStringLiteral("host=сервер port=5432 dbname=kest user=kest_forwarder"));
    ConnectionEdt->setToolTip(QStringLiteral("Строка подключения PostgreSQL или service=ИМЯ. Пароль не вводится здесь: "
                                             "он берётся из файла .pgpass пользователя."));
    ConnectionEdt->setMinimumWidth(420);
    form->addRow(QStringLiteral("Сервер:"), ConnectionEdt);
    StationEdt = new QLineEdit(s.station, this);
    StationEdt->setObjectName(QStringLiteral("StationEdt"));
    // Shows the name that an empty field falls back to in stationName.
    StationEdt->setPlaceholderText(HistorianSettings::defaultStation());
    form->addRow(QStringLiteral("Имя станции:"), StationEdt);
    layout->addLayout(form);
    ResultLabel = new QLabel(this);
    ResultLabel->setObjectName(QStringLiteral("ResultLabel"));
    ResultLabel->setWordWrap(true);
    // Selectable so that a long error text can be copied.
    ResultLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(ResultLabel);
    auto *buttons = new QHBoxLayout;
    CheckBtn = new QPushButton(QStringLiteral("Проверить"), this);
    CheckBtn->setObjectName(QStringLiteral("CheckBtn"));
    OkBtn = new QPushButton(QStringLiteral("OK"), this);
    OkBtn->setObjectName(QStringLiteral("OkBtn"));
    // Enter presses OK, so it too goes through OkBtnClick's validation.
    OkBtn->setDefault(true);
    CancelBtn = new QPushButton(QStringLiteral("Отмена"), this);
    CancelBtn->setObjectName(QStringLiteral("CancelBtn"));
    buttons->addWidget(CheckBtn);
    buttons->addStretch();
    buttons->addWidget(OkBtn);
    buttons->addWidget(CancelBtn);
    layout->addLayout(buttons);

    connect(CheckBtn, &QPushButton::clicked, this, &THistorianSettings::CheckBtnClick);
    connect(OkBtn, &QPushButton::clicked, this, &THistorianSettings::OkBtnClick);
    connect(CancelBtn, &QPushButton::clicked, this, &QDialog::reject);
}

THistorianSettings::~THistorianSettings()
{
    // Blocks until a running check returns, so the dialog is never destroyed under a live thread.
    if (checker_)
        checker_->wait();
}

HistorianSettings THistorianSettings::settings() const
{
    HistorianSettings s;
    s.enabled = EnabledBox->isChecked();
    s.connection = ConnectionEdt->text().trimmed();
    // An empty field is stored as empty, which stationName turns into the host name.
    s.station = StationEdt->text().trimmed();
    return s;
}

void THistorianSettings::showResult(bool ok, const QString &text)
{
    ResultLabel->setStyleSheet(ok ? QStringLiteral("color: rgb(0,128,0);") : QStringLiteral("color: rgb(200,0,0);"));
    ResultLabel->setText(text);
}

void THistorianSettings::CheckBtnClick()
{
    // One check at a time; the button is also disabled while a check runs.
    if (checker_)
        return;
    const QString connection = ConnectionEdt->text().trimmed();
    // Faults found locally are reported at once, with no thread and no server contact.
    if (const QString problem = HistorianSettings::connectionProblem(connection); !problem.isEmpty()) {
        showResult(false, problem);
        emit checked(false, problem);
        return;
    }
    showResult(true, QStringLiteral("Проверка…"));
    CheckBtn->setEnabled(false);
    // Shared by the thread, which writes it, and the finished handler, which reads it once the
    // thread is done, so it lives as long as either needs it.
    auto verdict = std::make_shared<CentralSchema::Verdict>();
    // Captures the text by value, so edits made during the check do not change what is checked.
    checker_ = QThread::create([connection, verdict] { *verdict = CentralSchema::check(connection); });
    connect(checker_, &QThread::finished, this, [this, verdict] {
        // Freed later by the event loop rather than deleted in its own finished handler; checker_
        // is cleared at once, so checking() turns false and Check works again.
        checker_->deleteLater();
        checker_ = nullptr;
        CheckBtn->setEnabled(true);
        const bool ok = verdict->problem == CentralSchema::Problem::None;
        showResult(ok, verdict->text);
        emit checked(ok, verdict->text);
    });
    checker_->start();
}

void THistorianSettings::OkBtnClick()
{
    const HistorianSettings s = settings();
    // A disabled archive is accepted even with a bad connection, so forwarding can be switched off
    // without valid server text.
    if (s.enabled) {
        if (const QString problem = HistorianSettings::connectionProblem(s.connection); !problem.isEmpty()) {
            showResult(false, problem);
            ConnectionEdt->setFocus();
            return;
        }
    }
    accept();
}
