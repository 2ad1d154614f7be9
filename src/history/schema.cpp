#include "history/history_store.hpp"

namespace brisklane::history {

namespace {

// Probes and targets are kept once and referred to by number, so that a run's row carries its
// figures and little else: a year of hourly runs stays a few megabytes.
constexpr const char* first_schema = R"(
CREATE TABLE probes (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE targets (id INTEGER PRIMARY KEY, download_url TEXT NOT NULL, upload_url TEXT NOT NULL,
  UNIQUE (download_url, upload_url));
CREATE TABLE runs (
  id INTEGER PRIMARY KEY,
  run_id INTEGER NOT NULL UNIQUE,
  started_unix_ms INTEGER NOT NULL,
  ended_unix_ms INTEGER NOT NULL,
  probe_id INTEGER NOT NULL REFERENCES probes (id),
  target_id INTEGER NOT NULL REFERENCES targets (id),
  interface TEXT,
  ip_version INTEGER NOT NULL,
  program_version TEXT NOT NULL,
  status TEXT NOT NULL,
  download_bytes INTEGER,
  upload_bytes INTEGER,
  latency_ms REAL,
  jitter_ms REAL,
  download_mbps REAL,
  upload_mbps REAL,
  download_loaded_latency_ms REAL,
  download_loaded_jitter_ms REAL,
  upload_loaded_latency_ms REAL,
  upload_loaded_jitter_ms REAL,
  error TEXT);
CREATE INDEX runs_by_probe_time ON runs (probe_id, started_unix_ms);
CREATE INDEX runs_by_target_time ON runs (target_id, started_unix_ms);
)";

// The working-conditions figures and the settings kept beside the runs (the plan, alert state).
constexpr const char* second_schema = R"(
ALTER TABLE runs ADD COLUMN download_capacity_mbps REAL;
ALTER TABLE runs ADD COLUMN download_connections INTEGER;
ALTER TABLE runs ADD COLUMN download_rpm REAL;
ALTER TABLE runs ADD COLUMN download_working_latency_ms REAL;
ALTER TABLE runs ADD COLUMN download_rpm_confidence TEXT;
ALTER TABLE runs ADD COLUMN upload_capacity_mbps REAL;
ALTER TABLE runs ADD COLUMN upload_connections INTEGER;
ALTER TABLE runs ADD COLUMN upload_rpm REAL;
ALTER TABLE runs ADD COLUMN upload_working_latency_ms REAL;
ALTER TABLE runs ADD COLUMN upload_rpm_confidence TEXT;
CREATE TABLE settings (name TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
)";

// What a server keeps beside the runs it receives: where each came from, the tokens that may send
// and read them (their SHA-256 only), and a probe's runs still to be sent to its server.
constexpr const char* third_schema = R"(
ALTER TABLE runs ADD COLUMN source TEXT NOT NULL DEFAULT 'probe';
ALTER TABLE runs ADD COLUMN client_address TEXT;
CREATE TABLE tokens (name TEXT PRIMARY KEY, kind TEXT NOT NULL, sha256 TEXT NOT NULL UNIQUE,
  created_unix_ms INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE outbox (run_id INTEGER PRIMARY KEY, url TEXT NOT NULL, queued_unix_ms INTEGER NOT NULL);
)";

// The summary's blocks of packed runs (see run_blocks.hpp). Each trigger drops the block whose
// range holds a run that was inserted, changed or deleted, whoever did it; the next write packs
// those runs again. A file that comes here has no blocks yet: its first write packs them.
constexpr const char* run_blocks_schema = R"(
CREATE TABLE run_blocks (
  first_id INTEGER PRIMARY KEY,
  last_id INTEGER NOT NULL,
  runs INTEGER NOT NULL,
  earliest_started_unix_ms INTEGER,
  latest_started_unix_ms INTEGER,
  packed BLOB NOT NULL);
CREATE INDEX run_blocks_ranges
  ON run_blocks (first_id, last_id, runs, earliest_started_unix_ms, latest_started_unix_ms);
CREATE TRIGGER run_blocks_after_insert AFTER INSERT ON runs BEGIN
  DELETE FROM run_blocks WHERE last_id >= new.id AND first_id =
    (SELECT first_id FROM run_blocks WHERE first_id <= new.id ORDER BY first_id DESC LIMIT 1);
END;
CREATE TRIGGER run_blocks_after_update AFTER UPDATE ON runs BEGIN
  DELETE FROM run_blocks WHERE last_id >= old.id AND first_id =
    (SELECT first_id FROM run_blocks WHERE first_id <= old.id ORDER BY first_id DESC LIMIT 1);
  DELETE FROM run_blocks WHERE last_id >= new.id AND first_id =
    (SELECT first_id FROM run_blocks WHERE first_id <= new.id ORDER BY first_id DESC LIMIT 1);
END;
CREATE TRIGGER run_blocks_after_delete AFTER DELETE ON runs BEGIN
  DELETE FROM run_blocks WHERE last_id >= old.id AND first_id =
    (SELECT first_id FROM run_blocks WHERE first_id <= old.id ORDER BY first_id DESC LIMIT 1);
END;
)";

} // namespace

const char* migration_to(int to)
{
    switch (to) {
    case 1:
        return first_schema;
    case 2:
        return second_schema;
    case 3:
        return third_schema;
    case 4:
        return run_blocks_schema;
    default:
        return nullptr;
    }
}

} // namespace brisklane::history
