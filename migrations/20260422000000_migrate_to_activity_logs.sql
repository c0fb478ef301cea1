-- Copies the older per-client logs into the entity timeline, but only into a timeline that was
-- still empty: the emptiness is noted once, because the first copy already fills the table.
CREATE TEMP TABLE _activity_logs_was_empty (empty INTEGER NOT NULL);
INSERT INTO _activity_logs_was_empty (empty) SELECT NOT EXISTS (SELECT 1 FROM activity_logs);

INSERT INTO activity_logs (entity_type, entity_id, action_type, content, actor_id, created_at)
SELECT 'member', il.member_id, il.action_type, il.content, il.matchmaker_id, il.created_at
FROM interaction_logs il
WHERE (SELECT empty FROM _activity_logs_was_empty) = 1
ORDER BY il.id;

INSERT INTO activity_logs (entity_type, entity_id, action_type, content, actor_id, created_at)
SELECT 'member', sc.client_id, '状态变更',
       sc.before_status || ' → ' || sc.after_status
         || CASE WHEN sc.notes IS NOT NULL AND sc.notes <> '' THEN ' (' || sc.notes || ')' ELSE '' END,
       NULL, sc.change_time
FROM status_change_logs sc
WHERE (SELECT empty FROM _activity_logs_was_empty) = 1
ORDER BY sc.id;

INSERT INTO activity_logs (entity_type, entity_id, action_type, content, actor_id, created_at)
SELECT 'member', sr.client_id, sr.record_type,
       sr.package_name
         || CASE WHEN sr.amount IS NOT NULL THEN ' ¥' || sr.amount ELSE '' END
         || CASE WHEN sr.notes IS NOT NULL AND sr.notes <> '' THEN ' (' || sr.notes || ')' ELSE '' END,
       NULL, sr.record_date || ' 00:00:00'
FROM service_records sr
WHERE (SELECT empty FROM _activity_logs_was_empty) = 1
ORDER BY sr.id;

DROP TABLE _activity_logs_was_empty;
