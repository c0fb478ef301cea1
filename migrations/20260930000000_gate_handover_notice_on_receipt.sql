-- A queued transfer notice waits for the delivery receipt of the transferred client.
ALTER TABLE sync_deferred_events ADD COLUMN awaiting_handover_uid TEXT;
ALTER TABLE sync_deferred_events ADD COLUMN awaiting_handover_receiver_id INTEGER;

-- json_extract fails on text that is not JSON, which would fail the migration on every opening:
-- such payloads are only read behind json_valid.
UPDATE sync_deferred_events SET
    awaiting_handover_uid = json_extract(payload, '$.data.client_uid'),
    awaiting_handover_receiver_id = json_extract(payload, '$.data.new_matchmaker_id')
WHERE event_type = 'member_transferred'
  AND (CASE WHEN json_valid(payload)
            THEN json_extract(payload, '$.data.client_uid') IS NOT NULL
                 AND json_extract(payload, '$.data.new_matchmaker_id') IS NOT NULL
            ELSE 0 END);
