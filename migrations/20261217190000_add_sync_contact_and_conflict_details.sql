-- The time of the last pull round that completed against the cloud; last_sync_at also moves with
-- the Lamport clock on every local edit, so it cannot tell the user when the cloud was last reached.
ALTER TABLE sync_metadata ADD COLUMN last_cloud_contact_at TEXT;

-- What a conflict row shows its reader, taken when the conflict was decided: the client's name (a
-- work order's: its two clients' names), the kept and the replaced value as display text (contact
-- values masked), and the accounts that made the two versions.
ALTER TABLE sync_conflict_log ADD COLUMN record_label TEXT;
ALTER TABLE sync_conflict_log ADD COLUMN kept_value TEXT;
ALTER TABLE sync_conflict_log ADD COLUMN replaced_value TEXT;
ALTER TABLE sync_conflict_log ADD COLUMN local_origin_id INTEGER;
ALTER TABLE sync_conflict_log ADD COLUMN incoming_origin_id INTEGER;
