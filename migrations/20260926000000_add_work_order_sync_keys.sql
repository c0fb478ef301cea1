-- Work orders and their progress records get cross-device ids (random UUID version 4 texts)
-- and name their clients by client_uid, so that a peer can match them without local row ids.
ALTER TABLE match_work_orders ADD COLUMN work_order_uid TEXT;
ALTER TABLE match_work_orders ADD COLUMN initiator_client_uid TEXT;
ALTER TABLE match_work_orders ADD COLUMN target_client_uid TEXT;
ALTER TABLE match_work_orders ADD COLUMN tombstoned_at TEXT;
ALTER TABLE match_work_orders ADD COLUMN termination_reason_code TEXT;
ALTER TABLE match_work_orders ADD COLUMN peer_profile_snapshot TEXT;
ALTER TABLE match_progress_records ADD COLUMN progress_uid TEXT;
ALTER TABLE match_progress_records ADD COLUMN work_order_uid TEXT;
ALTER TABLE match_progress_records ADD COLUMN sync_published_at TEXT;

UPDATE match_work_orders SET
    work_order_uid =
        lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4'
        || substr(lower(hex(randomblob(2))), 2) || '-'
        || substr('89ab', 1 + (random() & 3), 1) || substr(lower(hex(randomblob(2))), 2) || '-'
        || lower(hex(randomblob(6))),
    initiator_client_uid = (SELECT m.client_uid FROM members m WHERE m.id = match_work_orders.initiator_member_id),
    target_client_uid = (SELECT m.client_uid FROM members m WHERE m.id = match_work_orders.target_member_id);

UPDATE match_progress_records SET
    progress_uid =
        lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4'
        || substr(lower(hex(randomblob(2))), 2) || '-'
        || substr('89ab', 1 + (random() & 3), 1) || substr(lower(hex(randomblob(2))), 2) || '-'
        || lower(hex(randomblob(6))),
    work_order_uid = (SELECT w.work_order_uid FROM match_work_orders w WHERE w.id = match_progress_records.match_work_order_id);

CREATE UNIQUE INDEX IF NOT EXISTS idx_work_orders_uid ON match_work_orders (work_order_uid);
CREATE INDEX IF NOT EXISTS idx_work_orders_initiator_uid ON match_work_orders (initiator_client_uid);
CREATE INDEX IF NOT EXISTS idx_work_orders_target_uid ON match_work_orders (target_client_uid);
CREATE UNIQUE INDEX IF NOT EXISTS idx_progress_uid ON match_progress_records (progress_uid);
CREATE INDEX IF NOT EXISTS idx_progress_work_order_uid ON match_progress_records (work_order_uid);

-- Guard: every id must be filled; a NULL or empty value fails the CHECK and rolls the migration back.
CREATE TEMP TABLE _backfill_guard (filled TEXT NOT NULL CHECK (filled <> ''));
INSERT INTO _backfill_guard (filled) SELECT work_order_uid FROM match_work_orders WHERE work_order_uid IS NULL;
INSERT INTO _backfill_guard (filled)
SELECT initiator_client_uid FROM match_work_orders WHERE initiator_client_uid IS NULL OR initiator_client_uid = '';
INSERT INTO _backfill_guard (filled)
SELECT target_client_uid FROM match_work_orders WHERE target_client_uid IS NULL OR target_client_uid = '';
INSERT INTO _backfill_guard (filled) SELECT progress_uid FROM match_progress_records WHERE progress_uid IS NULL;
INSERT INTO _backfill_guard (filled) SELECT work_order_uid FROM match_progress_records WHERE work_order_uid IS NULL;
DROP TABLE _backfill_guard;
