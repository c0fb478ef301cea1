-- A status change names itself on every device that holds its client: the changes travel with the
-- client's event and land once per uid, so that each holder's status history is the same. Rows
-- written before this column, and the expiry each device runs for itself, have none and stay on
-- the device that wrote them.
ALTER TABLE status_change_logs ADD COLUMN change_uid TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_status_change_logs_uid ON status_change_logs (change_uid);
