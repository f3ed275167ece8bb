// The schema applied on every open, and the revision tag of every evidence row.
#pragma once

#include <string_view>

namespace tavrinel {

// One batch; every CREATE carries IF NOT EXISTS, so an existing database keeps
// what it has and there is no migration step. Byte-exact: 978 bytes.
inline constexpr std::string_view SCHEMA =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;\n"
    "          CREATE TABLE IF NOT EXISTS sources(id TEXT PRIMARY KEY,title TEXT NOT NULL,hash TEXT NOT NULL,path TEXT NOT NULL,kind TEXT NOT NULL,status TEXT NOT NULL,coverage TEXT NOT NULL DEFAULT '{}',created TEXT DEFAULT CURRENT_TIMESTAMP);\n"
    "          CREATE TABLE IF NOT EXISTS jobs(id TEXT PRIMARY KEY,source_id TEXT NOT NULL REFERENCES sources(id),status TEXT NOT NULL,error TEXT,created TEXT DEFAULT CURRENT_TIMESTAMP);\n"
    "          CREATE TABLE IF NOT EXISTS evidence(id TEXT PRIMARY KEY,source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,kind TEXT NOT NULL,text TEXT NOT NULL,page INTEGER,start REAL,end REAL,artifact TEXT,vector BLOB NOT NULL,revision TEXT NOT NULL);\n"
    "          CREATE INDEX IF NOT EXISTS evidence_source ON evidence(source_id);\n"
    "          CREATE VIRTUAL TABLE IF NOT EXISTS evidence_fts USING fts5(id UNINDEXED,text,tokenize='unicode61');\n"
    "          PRAGMA user_version=1;";

static_assert(SCHEMA.size() == 978);

// Written into every evidence row; never read, compared or filtered on.
inline constexpr std::string_view REVISION_TAG = "914f7f89142e33e77833254d9c9b90c3cef7303b";

}  // namespace tavrinel
