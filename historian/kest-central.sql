-- КЕСТ Монитор: the central archive on PostgreSQL.
--
-- Run as the owner of the archive's database (psql -d kest -f kest-central.sql). The first part
-- creates the schema "kest"; every statement may run again. The second part (after the line
-- "-- roles") creates the two roles and their rights; it needs a superuser or a role with CREATEROLE.
-- A station whose role may create tables in the database makes the first part by itself when the
-- schema is missing; the insert-only role cannot, so a DBA runs this file once.

CREATE SCHEMA IF NOT EXISTS kest;

CREATE TABLE IF NOT EXISTS kest."SchemaVersion" ("Version" integer NOT NULL);
INSERT INTO kest."SchemaVersion" ("Version")
    SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM kest."SchemaVersion");

-- The stations' logs: the station's own fields under the station's own names ("Date" is the same
-- day number, local time of the station), keyed by station, log identity and the station's ID.
-- "At" is the record's true instant, for tools that know nothing of day numbers.
CREATE TABLE IF NOT EXISTS kest."Messages" (
    "Station" text COLLATE "C" NOT NULL,
    "LogId" uuid NOT NULL,
    "ID" bigint NOT NULL,
    "Time" bigint NOT NULL,
    "Date" double precision NOT NULL,
    "Value" integer NOT NULL,
    "Multiplier" double precision NOT NULL,
    "Name" text NOT NULL,
    "Direction" integer NOT NULL,
    "Message" text NOT NULL,
    "Response" text NOT NULL,
    "Address" integer NOT NULL,
    "Register" integer NOT NULL,
    "Type" integer NOT NULL,
    "Status" integer NOT NULL,
    "DeviceID" integer NOT NULL,
    "ChannelNum" integer NOT NULL,
    "PortName" text NOT NULL,
    "At" timestamptz NOT NULL,
    PRIMARY KEY ("Station", "LogId", "ID")
);

-- The viewer's readers ask what the station's own readers ask, per log and in ID order: ID ranges
-- (the primary key), date bounds turned into ID bounds, a channel's registers, a channel, the events
-- and a status. Report tools asking by time get the small BRIN index on "At" (rows come in time order).
-- "LogId" leads and "Station" comes last: behind a text column no key column has a fixed offset, and
-- reading them costs the server more per row than anything else it does for a forwarded record.
-- "Station" is still checked inside the index. The station's text is compared bytewise (COLLATE "C"):
-- equality is the same under any deterministic collation, and the locale's rules are slow.
-- A graph reads a register's "Date", "Value" and "Multiplier" and the events' "Date": the register
-- and status indexes carry them, so a long window reads its index alone, not a table page per
-- record (seconds when the pages are not in memory). Archives made before get these two indexes
-- once, in place of their narrower ones of the same keys (a long build on a big archive).
CREATE INDEX IF NOT EXISTS "MessagesLogDate" ON kest."Messages" ("LogId", "Date", "ID", "Station");
CREATE INDEX IF NOT EXISTS "MessagesLogRegister" ON kest."Messages" ("LogId", "DeviceID", "Register", "ID", "Station")
    INCLUDE ("Date", "Value", "Multiplier");
DROP INDEX IF EXISTS kest."MessagesLogChannel";
CREATE INDEX IF NOT EXISTS "MessagesLogChannelNum" ON kest."Messages" ("LogId", "DeviceID", "ChannelNum", "ID", "Station");
CREATE INDEX IF NOT EXISTS "MessagesLogEvents" ON kest."Messages" ("LogId", "Status", "ID", "Station") INCLUDE ("Date");
DROP INDEX IF EXISTS kest."MessagesLogStatus";
CREATE INDEX IF NOT EXISTS "MessagesAt" ON kest."Messages" USING brin ("At");

-- Where a station's clock was set back: every record dated earlier than the record before it in its
-- log, with both dates. The readers turn date bounds into ID bounds run by run with it, exactly as on
-- the station. Kept by the trigger below for every insert, whoever inserts: one pass over the
-- statement's rows, the first of each log against the row before it.
CREATE TABLE IF NOT EXISTS kest."ClockSteps" (
    "Station" text COLLATE "C" NOT NULL,
    "LogId" uuid NOT NULL,
    "ID" bigint NOT NULL,
    "DateBefore" double precision NOT NULL,
    "Date" double precision NOT NULL,
    PRIMARY KEY ("Station", "LogId", "ID")
);
CREATE OR REPLACE FUNCTION kest."NoteClockSteps"() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    INSERT INTO kest."ClockSteps" ("Station", "LogId", "ID", "DateBefore", "Date")
    SELECT s."Station", s."LogId", s."ID", s."Before", s."Date" FROM (
        SELECT a."Station", a."LogId", a."ID", a."Date",
            coalesce(lag(a."Date") OVER w,
                     (SELECT p."Date" FROM kest."Messages" p
                      WHERE p."Station" = a."Station" AND p."LogId" = a."LogId" AND p."ID" < a."ID"
                      ORDER BY p."ID" DESC LIMIT 1)) AS "Before"
        FROM added a
        WINDOW w AS (PARTITION BY a."Station", a."LogId" ORDER BY a."ID")) s
    WHERE s."Date" < s."Before"
    ON CONFLICT DO NOTHING;
    RETURN NULL;
END
$$;
CREATE OR REPLACE TRIGGER "MessagesClockSteps" AFTER INSERT ON kest."Messages"
    REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION kest."NoteClockSteps"();

-- How many records each log holds, kept as they arrive (and if a DBA deletes some), so that a viewer
-- counts a whole log without reading it. Made from the table once, when the counts are still empty.
CREATE TABLE IF NOT EXISTS kest."LogCounts" (
    "Station" text COLLATE "C" NOT NULL,
    "LogId" uuid NOT NULL,
    "Records" bigint NOT NULL,
    PRIMARY KEY ("Station", "LogId")
);
INSERT INTO kest."LogCounts" ("Station", "LogId", "Records")
    SELECT "Station", "LogId", count(*) FROM kest."Messages"
    WHERE NOT EXISTS (SELECT FROM kest."LogCounts") GROUP BY "Station", "LogId";
CREATE OR REPLACE FUNCTION kest."CountAdded"() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    INSERT INTO kest."LogCounts" AS c ("Station", "LogId", "Records")
    SELECT a."Station", a."LogId", count(*) FROM added a GROUP BY a."Station", a."LogId"
    ON CONFLICT ("Station", "LogId") DO UPDATE SET "Records" = c."Records" + EXCLUDED."Records";
    RETURN NULL;
END
$$;
CREATE OR REPLACE FUNCTION kest."CountRemoved"() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    UPDATE kest."LogCounts" c SET "Records" = c."Records" - r.n
    FROM (SELECT d."Station", d."LogId", count(*) AS n FROM removed d GROUP BY d."Station", d."LogId") r
    WHERE c."Station" = r."Station" AND c."LogId" = r."LogId";
    RETURN NULL;
END
$$;
CREATE OR REPLACE FUNCTION kest."CountTruncated"() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    DELETE FROM kest."LogCounts";
    RETURN NULL;
END
$$;
CREATE OR REPLACE TRIGGER "MessagesCountAdded" AFTER INSERT ON kest."Messages"
    REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION kest."CountAdded"();
CREATE OR REPLACE TRIGGER "MessagesCountRemoved" AFTER DELETE ON kest."Messages"
    REFERENCING OLD TABLE AS removed FOR EACH STATEMENT EXECUTE FUNCTION kest."CountRemoved"();
CREATE OR REPLACE TRIGGER "MessagesCountTruncated" AFTER TRUNCATE ON kest."Messages"
    FOR EACH STATEMENT EXECUTE FUNCTION kest."CountTruncated"();

-- How many records of each device, channel, register and status every block of 2^20 IDs of a log
-- holds (the ID shifted right by 20, as the station's own tally numbers them), kept as they arrive:
-- a filter of those fields counts a year of a channel and its events from a few rows of it, and
-- finds its newest page without walking the channel's index.
CREATE TABLE IF NOT EXISTS kest."MessagesTally" (
    "Station" text COLLATE "C" NOT NULL,
    "LogId" uuid NOT NULL,
    "Block" bigint NOT NULL,
    "DeviceID" integer NOT NULL,
    "ChannelNum" integer NOT NULL,
    "Register" integer NOT NULL,
    "Status" integer NOT NULL,
    "Records" bigint NOT NULL,
    PRIMARY KEY ("Station", "LogId", "Block", "DeviceID", "ChannelNum", "Register", "Status")
);
CREATE OR REPLACE FUNCTION kest."TallyAdded"() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    INSERT INTO kest."MessagesTally" AS t
    SELECT a."Station", a."LogId", a."ID" >> 20, a."DeviceID", a."ChannelNum", a."Register", a."Status", count(*)
    FROM added a GROUP BY 1, 2, 3, 4, 5, 6, 7
    ON CONFLICT ("Station", "LogId", "Block", "DeviceID", "ChannelNum", "Register", "Status")
    DO UPDATE SET "Records" = t."Records" + EXCLUDED."Records";
    RETURN NULL;
END
$$;
CREATE OR REPLACE FUNCTION kest."TallyRemoved"() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    UPDATE kest."MessagesTally" t SET "Records" = t."Records" - r.n
    FROM (SELECT d."Station", d."LogId", d."ID" >> 20 AS b, d."DeviceID", d."ChannelNum", d."Register", d."Status",
                 count(*) AS n
          FROM removed d GROUP BY 1, 2, 3, 4, 5, 6, 7) r
    WHERE t."Station" = r."Station" AND t."LogId" = r."LogId" AND t."Block" = r.b AND t."DeviceID" = r."DeviceID"
        AND t."ChannelNum" = r."ChannelNum" AND t."Register" = r."Register" AND t."Status" = r."Status";
    RETURN NULL;
END
$$;
CREATE OR REPLACE FUNCTION kest."TallyTruncated"() RETURNS trigger
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    DELETE FROM kest."MessagesTally";
    RETURN NULL;
END
$$;
-- An archive made before the tally gets it from the table once, with the clock steps of the records
-- it already held (kept only for records added since the steps' table came). The triggers are made
-- under the same lock, so no record is counted twice or missed while stations keep forwarding. A
-- tally that holds anything is kept: the file run again reads nothing more.
DO $$
BEGIN
    LOCK TABLE kest."Messages" IN SHARE ROW EXCLUSIVE MODE;
    IF NOT EXISTS (SELECT FROM kest."MessagesTally") AND EXISTS (SELECT FROM kest."Messages") THEN
        INSERT INTO kest."MessagesTally"
        SELECT "Station", "LogId", "ID" >> 20, "DeviceID", "ChannelNum", "Register", "Status", count(*)
        FROM kest."Messages" GROUP BY 1, 2, 3, 4, 5, 6, 7;
        INSERT INTO kest."ClockSteps" ("Station", "LogId", "ID", "DateBefore", "Date")
        SELECT "Station", "LogId", "ID", "Before", "Date" FROM (
            SELECT "Station", "LogId", "ID", "Date",
                lag("Date") OVER (PARTITION BY "Station", "LogId" ORDER BY "ID") AS "Before"
            FROM kest."Messages") s
        WHERE "Date" < "Before"
        ON CONFLICT DO NOTHING;
    END IF;
    CREATE OR REPLACE TRIGGER "MessagesTallyAdded" AFTER INSERT ON kest."Messages"
        REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION kest."TallyAdded"();
    CREATE OR REPLACE TRIGGER "MessagesTallyRemoved" AFTER DELETE ON kest."Messages"
        REFERENCING OLD TABLE AS removed FOR EACH STATEMENT EXECUTE FUNCTION kest."TallyRemoved"();
    CREATE OR REPLACE TRIGGER "MessagesTallyTruncated" AFTER TRUNCATE ON kest."Messages"
        FOR EACH STATEMENT EXECUTE FUNCTION kest."TallyTruncated"();
END
$$;

-- The stations' configuration, one snapshot ("Revision") per applied change; the stations only add
-- snapshots. The "Current…" views show each station's newest one, so names resolve centrally.
CREATE TABLE IF NOT EXISTS kest."Ports" (
    "Station" text COLLATE "C" NOT NULL, "Revision" timestamptz NOT NULL,
    "ID" integer NOT NULL, "Name" text, "UserName" text, "Speed" integer, "Params" text,
    PRIMARY KEY ("Station", "Revision", "ID")
);
CREATE TABLE IF NOT EXISTS kest."Devices" (
    "Station" text COLLATE "C" NOT NULL, "Revision" timestamptz NOT NULL,
    "ID" integer NOT NULL, "Name" text, "Address" integer, "PortName" text, "PortID" integer, "Channels" integer,
    PRIMARY KEY ("Station", "Revision", "ID")
);
CREATE TABLE IF NOT EXISTS kest."Registers" (
    "Station" text COLLATE "C" NOT NULL, "Revision" timestamptz NOT NULL,
    "ID" integer NOT NULL, "Name" text, "DeviceID" integer, "ChannelNum" integer, "ChannelMainValue" integer,
    "Register" integer, "MBType" integer, "Status" integer, "Period" integer, "Multiplier" double precision,
    "Type" integer, "TypeName" text, "RWAccess" integer, "Graph" integer, "Color" integer,
    PRIMARY KEY ("Station", "Revision", "ID")
);
CREATE TABLE IF NOT EXISTS kest."Channels" (
    "Station" text COLLATE "C" NOT NULL, "Revision" timestamptz NOT NULL,
    "ID" integer NOT NULL, "DeviceID" integer, "ChannelNum" integer, "ChannelName" text,
    "ChannelMainValue" integer, "Register" integer, "MBType" integer, "Status" integer, "Period" integer,
    "Multiplier" double precision, "Type" integer, "TypeName" text, "RWAccess" integer, "Graph" integer,
    "Color" integer, "PortName" text, "Address" integer,
    PRIMARY KEY ("Station", "Revision", "ID")
);
-- A snapshot is whole once its row here is written (in the same transaction as its rows).
CREATE TABLE IF NOT EXISTS kest."Revisions" (
    "Station" text COLLATE "C" NOT NULL, "Revision" timestamptz NOT NULL, "Digest" text NOT NULL,
    PRIMARY KEY ("Station", "Revision")
);

CREATE OR REPLACE VIEW kest."CurrentRevisions" AS
    SELECT DISTINCT ON ("Station") "Station", "Revision" FROM kest."Revisions" ORDER BY "Station", "Revision" DESC;
CREATE OR REPLACE VIEW kest."CurrentPorts" AS
    SELECT t.* FROM kest."Ports" t JOIN kest."CurrentRevisions" r USING ("Station", "Revision");
CREATE OR REPLACE VIEW kest."CurrentDevices" AS
    SELECT t.* FROM kest."Devices" t JOIN kest."CurrentRevisions" r USING ("Station", "Revision");
CREATE OR REPLACE VIEW kest."CurrentRegisters" AS
    SELECT t.* FROM kest."Registers" t JOIN kest."CurrentRevisions" r USING ("Station", "Revision");
CREATE OR REPLACE VIEW kest."CurrentChannels" AS
    SELECT t.* FROM kest."Channels" t JOIN kest."CurrentRevisions" r USING ("Station", "Revision");

-- What the central archive holds of one station's log: its newest record (nulls when none), and the
-- station's last configuration digest. They run with the owner's rights, so a station needs no
-- right to read the tables.
CREATE OR REPLACE FUNCTION kest."LastRecord"(station text, log_id uuid,
    OUT "ID" bigint, OUT "Time" bigint, OUT "Date" double precision, OUT "AtMs" bigint)
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    SELECT m."ID", m."Time", m."Date", (extract(epoch FROM m."At") * 1000)::bigint
    FROM kest."Messages" m WHERE m."Station" = station AND m."LogId" = log_id
    ORDER BY m."ID" DESC LIMIT 1
$$;
CREATE OR REPLACE FUNCTION kest."LastDigest"(station text)
RETURNS text
LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    SELECT r."Digest" FROM kest."Revisions" r WHERE r."Station" = station ORDER BY r."Revision" DESC LIMIT 1
$$;
REVOKE ALL ON FUNCTION kest."LastRecord"(text, uuid) FROM PUBLIC;
REVOKE ALL ON FUNCTION kest."LastDigest"(text) FROM PUBLIC;

-- roles
-- kest_forwarder: the stations' login; may only add rows (no update, no delete, no reading of the log).
-- kest_viewer: read-only, for reports, Grafana, Excel, psql.
-- More logins of either kind: CREATE ROLE name LOGIN IN ROLE kest_forwarder (or kest_viewer).
DO $$
BEGIN
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'kest_forwarder') THEN
        CREATE ROLE kest_forwarder LOGIN;
    END IF;
    IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'kest_viewer') THEN
        CREATE ROLE kest_viewer LOGIN;
    END IF;
END
$$;

GRANT USAGE ON SCHEMA kest TO kest_forwarder, kest_viewer;
GRANT SELECT ON kest."SchemaVersion" TO kest_forwarder;
GRANT INSERT ON kest."Messages", kest."Ports", kest."Devices", kest."Registers", kest."Channels",
    kest."Revisions" TO kest_forwarder;
GRANT EXECUTE ON FUNCTION kest."LastRecord"(text, uuid), kest."LastDigest"(text) TO kest_forwarder;
GRANT SELECT ON ALL TABLES IN SCHEMA kest TO kest_viewer;
