-- The version of every client and work order this device holds, its own edits included: one row
-- per record and field ('' = the record as a whole). A version is ordered by the Lamport clock,
-- then the canonical UTC time text, then the id of the account that made the change; the row keeps
-- the greatest version seen.
CREATE TABLE IF NOT EXISTS sync_record_versions (
    record_kind TEXT NOT NULL CHECK (record_kind IN ('member', 'work_order')),
    record_uid TEXT NOT NULL,
    field_name TEXT NOT NULL DEFAULT '',
    lamport INTEGER NOT NULL,
    event_time TEXT NOT NULL,
    origin_id INTEGER NOT NULL,
    PRIMARY KEY (record_kind, record_uid, field_name)
);
-- A local edit's clock is raised above the greatest version seen.
CREATE INDEX IF NOT EXISTS idx_sync_record_versions_lamport ON sync_record_versions (lamport);

-- A conflict names the record it was about; work-order conflicts have no member id.
ALTER TABLE sync_conflict_log ADD COLUMN record_kind TEXT;
ALTER TABLE sync_conflict_log ADD COLUMN record_uid TEXT;
ALTER TABLE sync_conflict_log ADD COLUMN field_name TEXT;
CREATE INDEX IF NOT EXISTS idx_sync_conflict_log_record ON sync_conflict_log (record_kind, record_uid, resolved_at);
