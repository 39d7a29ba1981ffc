/*
 * Splits the built-in archive SQL text into statements, opens QPSQL connections with libpq
 * defaults appended, and turns server errors into a Problem with Russian text for the operator.
 * connect appends the defaults and hands a failed open to judge. ensureSchema creates the schema
 * when it is absent and allowed, then compares its version. checkRights then tests the role's
 * privileges. check chains these three on a connection with a unique name and removes that
 * connection afterwards, while judge classifies by SQLSTATE first and falls back to PQping when
 * the code says nothing.
 */
#include "historian/CentralSchema.h"
#include "historian/CentralSql.h"

#include <QRegularExpression>
#include <QSqlQuery>
#include <QVariant>
#include <libpq-fe.h>

namespace CentralSchema {

QString fileText() { return QString::fromUtf8(kCentralSqlText); }

QStringList statements(bool withRoles)
{
    QString text = fileText();
    if (!withRoles) {
        // The roles part starts at this marker line; truncating there drops it and everything
        // after. Without the marker the whole text is kept.
        const qsizetype roles = text.indexOf(QLatin1String("\n-- roles\n"));
        if (roles >= 0)
            text.truncate(roles);
    }
    // Split at ";" outside comments, quotes and $$ bodies.
    QStringList out;
    QString cur;
    bool dollar = false, quote = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        // A "--" comment outside quotes and $$ bodies is replaced by a single newline; the loop's
        // ++i then steps past the comment's own newline.
        if (!dollar && !quote && c == QLatin1Char('-') && i + 1 < text.size() && text[i + 1] == QLatin1Char('-')) {
            while (i < text.size() && text[i] != QLatin1Char('\n'))
                ++i;
            cur += QLatin1Char('\n');
            continue;
        }
        // Only the bare $$ delimiter toggles the body state. It is copied whole so the statement
        // text keeps it.
        if (!quote && c == QLatin1Char('$') && i + 1 < text.size() && text[i + 1] == QLatin1Char('$')) {
            dollar = !dollar;
            cur += QLatin1String("$$");
            ++i;
            continue;
        }
        // A doubled quote toggles twice, so 'it''s' opens, closes, reopens and closes, ending
        // outside the literal as it should.
        if (!dollar && c == QLatin1Char('\''))
            quote = !quote;
        // Empty pieces, such as those from ";;" or a comment-only stretch, are skipped after
        // trimming.
        if (!dollar && !quote && c == QLatin1Char(';')) {
            if (!cur.trimmed().isEmpty())
                out << cur.trimmed();
            cur.clear();
            continue;
        }
        cur += c;
    }
    // A last statement without a closing ";" is still returned.
    if (!cur.trimmed().isEmpty())
        out << cur.trimmed();
    return out;
}

namespace {

bool hasKey(const QString &conn, const char *key)
{
    // Matches the key at the start or after whitespace, followed by optional spaces and "=". So
    // "connect_timeout = 9" counts, but "xconnect_timeout=9" does not.
    return conn.contains(QRegularExpression(QStringLiteral(R"((^|\s)%1\s*=)").arg(QLatin1String(key))));
}

QString withDefaults(const QString &connection)
{
    QString c = connection.trimmed();
    const struct {
        const char *key, *value;
    } defaults[] = {{"connect_timeout", "5"},           {"keepalives", "1"},       {"keepalives_idle", "10"},
                    {"keepalives_interval", "5"},       {"keepalives_count", "3"}, {"tcp_user_timeout", "20000"},
                    {"application_name", "kestmonitor"}};
    // Values the caller set win; only absent keys are appended. For example, "host=db" becomes
    // "host=db connect_timeout=5 keepalives=1 … application_name=kestmonitor".
    for (const auto &d : defaults)
        if (!hasKey(c, d.key))
            c += QStringLiteral(" %1=%2").arg(QLatin1String(d.key), QLatin1String(d.value));
    return c;
}

QString serverWords(const QSqlError &e)
{
    const QString t = e.databaseText().trimmed();
    // Prefers the server's own message and falls back to the driver's text when it is empty.
    return t.isEmpty() ? e.text().trimmed() : t;
}

Verdict verdict(Problem p, const QString &text) { return Verdict{p, text}; }

} // namespace

QString connectionString(const QString &connection) { return withDefaults(connection); }

int connectTimeoutSeconds(const QString &connection)
{
    // Accepts a quoted value such as connect_timeout='7'. A non-numeric value fails to match and
    // yields 0.
    static const QRegularExpression key(QStringLiteral(R"((?:^|\s)connect_timeout\s*=\s*'?(\d+))"));
    const QRegularExpressionMatch m = key.match(withDefaults(connection));
    // libpq reads 0 as "wait for ever" and anything below 2 as 2.
    const int s = m.hasMatch() ? m.captured(1).toInt() : 0;
    // For example, 0 gives 0, 1 gives 2 and 30 gives 30.
    return s <= 0 ? 0 : std::max(2, s);
}

QSqlDatabase connect(const QString &name, const QString &connection, Verdict *why)
{
    // Without the driver no connection is registered, and an invalid QSqlDatabase is returned.
    if (!QSqlDatabase::isDriverAvailable(QLatin1String(Driver))) {
        if (why)
            *why = verdict(Problem::Other, QStringLiteral("Нет драйвера PostgreSQL для Qt: установите пакет "
                                                          "libqt6sql6-psql."));
        return QSqlDatabase();
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QLatin1String(Driver), name);
    db.setConnectOptions(withDefaults(connection));
    // The handle is returned even when open failed, so callers test isOpen. *why is written only
    // on failure.
    if (!db.open() && why)
        *why = judge(db.lastError(), connection);
    return db;
}

// 23505 is PostgreSQL's unique_violation.
bool isDuplicate(const QSqlError &e) { return e.nativeErrorCode() == QLatin1String("23505"); }

Verdict judge(const QSqlError &e, const QString &connection)
{
    const QString code = e.nativeErrorCode();
    const QString words = serverWords(e);
    // 28P01 and 28000 are the invalid-password and invalid-authorization SQLSTATEs.
    if (code == QLatin1String("28P01") || code == QLatin1String("28000"))
        return verdict(Problem::Authentication, QStringLiteral("Сервер не принял вход: проверьте имя пользователя, "
                                                               "пароль в файле .pgpass и pg_hba.conf. (%1)")
                                                    .arg(words));
    if (code == QLatin1String("3D000"))
        return verdict(Problem::NoDatabase, QStringLiteral("На сервере нет такой базы данных. (%1)").arg(words));
    if (code == QLatin1String("42501"))
        return verdict(Problem::NoRights,
                       QStringLiteral("У роли нет прав на запись в центральный архив. (%1)").arg(words));
    // Undefined table, schema or function all mean the kest schema is missing.
    if (code == QLatin1String("42P01") || code == QLatin1String("3F000") || code == QLatin1String("42883"))
        return verdict(Problem::NoSchema,
                       QStringLiteral("На сервере нет схемы центрального архива kest. (%1)").arg(words));
    // Class 22 (data exception) and class 23 (constraint) mark a record as Content, except 23505.
    // That code falls to the next test and becomes Other.
    if (code.startsWith(QLatin1String("22")) || (code.startsWith(QLatin1String("23")) && !isDuplicate(e)))
        return verdict(Problem::Content, QStringLiteral("Сервер отверг запись: %1").arg(words));
    // Codes of class 08 (connection) and 57P (server shutting down), and an empty code, go on to
    // the reachability checks below.
    if (!code.isEmpty() && !code.startsWith(QLatin1String("08")) && !code.startsWith(QLatin1String("57P")))
        return verdict(Problem::Other, QStringLiteral("Ошибка центрального архива: %1").arg(words));

    // A null string, which callers pass for an already open session, skips the ping. An empty but
    // non-null string does not skip it.
    if (connection.isNull())
        return verdict(Problem::Unreachable, QStringLiteral("Связь с сервером прервана: %1").arg(words));
    // No answer from the server, or a refused login: libpq tells them apart by asking the server.
    static const QRegularExpression noDb(
        QStringLiteral(R"(database ".*" does not exist|база данных ".*" не существует)"));
    // A refused connect to a missing database carries no SQLSTATE, so the server message is
    // matched in English or Russian.
    if (words.contains(noDb))
        return verdict(Problem::NoDatabase, QStringLiteral("На сервере нет такой базы данных. (%1)").arg(words));
    const QByteArray conn = withDefaults(connection).toUtf8();
    // PQping makes a fresh attempt with the same defaults, so it may block up to connect_timeout.
    switch (PQping(conn.constData())) {
    case PQPING_OK:
        // The server accepts connections, so a failed open means the login itself was refused.
        if (e.type() == QSqlError::ConnectionError)
            return verdict(Problem::Authentication, QStringLiteral("Сервер не принял вход: проверьте имя пользователя, "
                                                                   "пароль в файле .pgpass и pg_hba.conf. (%1)")
                                                        .arg(words));
        return verdict(Problem::Unreachable, QStringLiteral("Связь с сервером прервана: %1").arg(words));
    case PQPING_REJECT:
        return verdict(Problem::Unreachable, QStringLiteral("Сервер не принимает соединения (запускается или "
                                                            "останавливается). (%1)")
                                                 .arg(words));
    case PQPING_NO_RESPONSE:
        return verdict(Problem::Unreachable,
                       QStringLiteral("Сервер недоступен: проверьте адрес, порт и сеть. (%1)").arg(words));
    // NO_ATTEMPT means libpq did not try, as with an unparsable connection string; this falls to
    // the final verdict.
    case PQPING_NO_ATTEMPT: break;
    }
    return verdict(Problem::Other, QStringLiteral("Строка подключения не принята: %1").arg(words));
}

Verdict ensureSchema(QSqlDatabase &db, bool mayCreate)
{
    QSqlQuery q(db);
    // to_regclass returns NULL instead of raising when the schema or table is absent, so this
    // probe works on an empty database.
    if (!q.exec(QStringLiteral(R"(SELECT to_regclass('kest."SchemaVersion"') IS NOT NULL)")) || !q.next())
        return judge(q.lastError(), QString());
    if (!q.value(0).toBool()) {
        const Verdict none{Problem::NoSchema,
                           QStringLiteral("На сервере нет схемы центрального архива kest, а у роли нет "
                                          "прав её создать: администратор выполняет файл "
                                          "kest-central.sql.")};
        // Creation runs in one transaction, so a failure part way leaves nothing behind.
        if (!mayCreate || !db.transaction())
            return none;
        // The roles part is never run here.
        for (const QString &s : statements(false)) {
            if (!q.exec(s)) {
                db.rollback();
                const Verdict v = judge(q.lastError(), QString());
                // A privilege failure during creation is reported as the "administrator runs the
                // file" verdict rather than a bare NoRights.
                return v.problem == Problem::NoRights ? none : v;
            }
        }
        if (!db.commit())
            return judge(db.lastError(), QString());
    }
    if (!q.exec(QStringLiteral(R"(SELECT max("Version") FROM kest."SchemaVersion")")) || !q.next())
        return judge(q.lastError(), QString());
    // max over an empty table is NULL, which toInt turns into 0, so an empty version table is
    // reported as version 0.
    const int version = q.value(0).toInt();
    if (version != Version)
        return verdict(Problem::OtherVersion, QStringLiteral("Схема центрального архива другой версии: %1 (программа "
                                                             "работает с версией %2).")
                                                  .arg(version)
                                                  .arg(Version));
    return {};
}

Verdict checkRights(QSqlDatabase &db)
{
    QSqlQuery q(db);
    // Columns 1–3 are the three privilege tests, and all must be true.
    if (!q.exec(QStringLiteral(R"(SELECT current_user, has_table_privilege('kest."Messages"', 'INSERT'),)"
                               R"( has_function_privilege('kest."LastRecord"(text, uuid)', 'EXECUTE'),)"
                               R"( has_table_privilege('kest."Revisions"', 'INSERT'))")) ||
        !q.next())
        return judge(q.lastError(), QString());
    if (!q.value(1).toBool() || !q.value(2).toBool() || !q.value(3).toBool())
        return verdict(Problem::NoRights, QStringLiteral("У роли %1 нет прав на запись в центральный архив: "
                                                         "администратор выполняет GRANT kest_forwarder TO %1.")
                                              .arg(q.value(0).toString()));
    return {};
}

Verdict check(const QString &connection)
{
    // The atomic counter keeps connection names distinct when checks run at the same time.
    static QAtomicInteger<int> counter;
    const QString name = QStringLiteral("kest-central-check-%1").arg(counter.fetchAndAddRelaxed(1));
    Verdict v;
    {
        // The inner scope destroys db before removeDatabase, which needs no live handle to the
        // connection.
        QSqlDatabase db = connect(name, connection, &v);
        if (db.isOpen()) {
            v = ensureSchema(db, true);
            if (v.problem == Problem::None)
                v = checkRights(db);
            // On success only the text changes, and the problem stays None.
            if (v.problem == Problem::None)
                v.text = QStringLiteral("Соединение с центральным архивом установлено: схема версии %1, права на "
                                        "запись есть.")
                             .arg(Version);
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return v;
}

} // namespace CentralSchema
