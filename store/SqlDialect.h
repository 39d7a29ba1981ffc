#pragma once

// Which SQL the readers write: the station's own SQLite file or the central PostgreSQL archive.
enum class SqlDialect { SQLite, PostgreSQL };
