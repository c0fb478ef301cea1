-- A collaboration order may name a client this device does not hold: both local member ids become
-- nullable (a present id still references members). Foreign keys stay enforced, and dropping
-- match_work_orders would delete every progress record through its ON DELETE CASCADE: the progress
-- records are set aside in a table without keys, dropped first and restored with their ids.

CREATE TEMP TABLE _rebuild_counts AS
SELECT (SELECT COUNT(*) FROM match_work_orders) AS work_orders,
       (SELECT COUNT(*) FROM match_progress_records) AS progress_records;

-- Local ids are never reused: the AUTOINCREMENT high-water marks survive the rebuild.
CREATE TEMP TABLE _rebuild_sequences AS
SELECT name, seq FROM sqlite_sequence WHERE name IN ('match_work_orders', 'match_progress_records');

CREATE TEMP TABLE _progress_records_aside (
    id INTEGER,
    match_work_order_id INTEGER,
    record_time TEXT,
    raw_input_text TEXT,
    extracted_progress TEXT,
    ai_advice TEXT,
    ai_script TEXT,
    score_delta INTEGER,
    is_ai_generated INTEGER,
    created_at TEXT,
    progress_uid TEXT,
    work_order_uid TEXT,
    sync_published_at TEXT,
    seq INTEGER
);
INSERT INTO _progress_records_aside (id, match_work_order_id, record_time, raw_input_text,
    extracted_progress, ai_advice, ai_script, score_delta, is_ai_generated, created_at,
    progress_uid, work_order_uid, sync_published_at, seq)
SELECT id, match_work_order_id, record_time, raw_input_text,
    extracted_progress, ai_advice, ai_script, score_delta, is_ai_generated, created_at,
    progress_uid, work_order_uid, sync_published_at, seq
FROM match_progress_records;
DROP TABLE match_progress_records;

CREATE TABLE match_work_orders_rebuilt (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    batch_id TEXT NOT NULL,
    initiator_member_id INTEGER REFERENCES members(id),
    target_member_id INTEGER REFERENCES members(id),
    ai_match_score REAL DEFAULT NULL,
    status TEXT NOT NULL DEFAULT '待双方确认',
    termination_reason TEXT,
    work_order_type TEXT NOT NULL DEFAULT 'non_collaboration',
    owner_matchmaker_id INTEGER,
    co_matchmaker_id INTEGER,
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    notes TEXT,
    work_order_uid TEXT,
    initiator_client_uid TEXT,
    target_client_uid TEXT,
    tombstoned_at TEXT,
    termination_reason_code TEXT,
    peer_profile_snapshot TEXT
);
INSERT INTO match_work_orders_rebuilt (id, batch_id, initiator_member_id, target_member_id,
    ai_match_score, status, termination_reason, work_order_type, owner_matchmaker_id,
    co_matchmaker_id, created_at, updated_at, notes, work_order_uid, initiator_client_uid,
    target_client_uid, tombstoned_at, termination_reason_code, peer_profile_snapshot)
SELECT id, batch_id, initiator_member_id, target_member_id,
    ai_match_score, status, termination_reason, work_order_type, owner_matchmaker_id,
    co_matchmaker_id, created_at, updated_at, notes, work_order_uid, initiator_client_uid,
    target_client_uid, tombstoned_at, termination_reason_code, peer_profile_snapshot
FROM match_work_orders;
DROP TABLE match_work_orders;
ALTER TABLE match_work_orders_rebuilt RENAME TO match_work_orders;

CREATE INDEX IF NOT EXISTS idx_work_orders_batch ON match_work_orders (batch_id);
CREATE INDEX IF NOT EXISTS idx_work_orders_initiator ON match_work_orders (initiator_member_id);
CREATE INDEX IF NOT EXISTS idx_work_orders_updated_at ON match_work_orders (updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_work_orders_status ON match_work_orders (status);
CREATE INDEX IF NOT EXISTS idx_work_orders_target_member ON match_work_orders (target_member_id);
CREATE INDEX IF NOT EXISTS idx_work_orders_owner_matchmaker ON match_work_orders (owner_matchmaker_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_work_orders_uid ON match_work_orders (work_order_uid);
CREATE INDEX IF NOT EXISTS idx_work_orders_initiator_uid ON match_work_orders (initiator_client_uid);
CREATE INDEX IF NOT EXISTS idx_work_orders_target_uid ON match_work_orders (target_client_uid);

CREATE TABLE match_progress_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    match_work_order_id INTEGER NOT NULL REFERENCES match_work_orders(id) ON DELETE CASCADE,
    record_time TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    raw_input_text TEXT,
    extracted_progress TEXT,
    ai_advice TEXT,
    ai_script TEXT,
    score_delta INTEGER NOT NULL DEFAULT 0,
    is_ai_generated INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    progress_uid TEXT,
    work_order_uid TEXT,
    sync_published_at TEXT,
    seq INTEGER
);
INSERT INTO match_progress_records (id, match_work_order_id, record_time, raw_input_text,
    extracted_progress, ai_advice, ai_script, score_delta, is_ai_generated, created_at,
    progress_uid, work_order_uid, sync_published_at, seq)
SELECT id, match_work_order_id, record_time, raw_input_text,
    extracted_progress, ai_advice, ai_script, score_delta, is_ai_generated, created_at,
    progress_uid, work_order_uid, sync_published_at, seq
FROM _progress_records_aside;
CREATE INDEX IF NOT EXISTS idx_match_progress_work_order ON match_progress_records (match_work_order_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_progress_uid ON match_progress_records (progress_uid);
CREATE INDEX IF NOT EXISTS idx_progress_work_order_uid ON match_progress_records (work_order_uid);
CREATE INDEX IF NOT EXISTS idx_progress_work_order_seq ON match_progress_records (work_order_uid, seq);

UPDATE sqlite_sequence
SET seq = (SELECT s.seq FROM _rebuild_sequences s WHERE s.name = sqlite_sequence.name)
WHERE name IN (SELECT name FROM _rebuild_sequences)
  AND seq < (SELECT s.seq FROM _rebuild_sequences s WHERE s.name = sqlite_sequence.name);
INSERT INTO sqlite_sequence (name, seq)
SELECT s.name, s.seq FROM _rebuild_sequences s
WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence q WHERE q.name = s.name);

-- Guard: a differing row count fails the CHECK and rolls the whole migration back.
CREATE TEMP TABLE _rebuild_guard (counts_kept INTEGER NOT NULL CHECK (counts_kept = 1));
INSERT INTO _rebuild_guard (counts_kept)
SELECT (SELECT COUNT(*) FROM match_work_orders) = c.work_orders
   AND (SELECT COUNT(*) FROM match_progress_records) = c.progress_records
FROM _rebuild_counts c;

DROP TABLE _rebuild_guard;
DROP TABLE _rebuild_sequences;
DROP TABLE _progress_records_aside;
DROP TABLE _rebuild_counts;
