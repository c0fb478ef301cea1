-- seq: 1-based position of a record within its work order, by (record_time, id).
ALTER TABLE match_progress_records ADD COLUMN seq INTEGER;

CREATE TEMP TABLE _progress_ranks (id INTEGER PRIMARY KEY, seq INTEGER NOT NULL);
INSERT INTO _progress_ranks (id, seq)
SELECT id, ROW_NUMBER() OVER (PARTITION BY match_work_order_id ORDER BY record_time, id)
FROM match_progress_records;
UPDATE match_progress_records
SET seq = (SELECT r.seq FROM _progress_ranks r WHERE r.id = match_progress_records.id);
DROP TABLE _progress_ranks;

CREATE INDEX IF NOT EXISTS idx_progress_work_order_seq ON match_progress_records (work_order_uid, seq);

-- Guard: a record left without seq fails the CHECK and rolls the migration back.
CREATE TEMP TABLE _backfill_guard (filled INTEGER NOT NULL CHECK (filled > 0));
INSERT INTO _backfill_guard (filled) SELECT seq FROM match_progress_records WHERE seq IS NULL;
DROP TABLE _backfill_guard;
