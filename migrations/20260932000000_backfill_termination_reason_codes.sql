-- The reason text itself stays as the user wrote it; only the code is derived from it.
UPDATE match_work_orders SET termination_reason_code =
    CASE
        WHEN substr(termination_reason, 1, 4) = '对方拒绝' THEN 'peer_declined'
        WHEN substr(termination_reason, 1, 4) = '客户取消' THEN 'client_cancelled'
        WHEN substr(termination_reason, 1, 4) = '退费关闭' THEN 'refund_closed'
        ELSE 'other'
    END
WHERE termination_reason IS NOT NULL
  AND trim(termination_reason) <> ''
  AND (termination_reason_code IS NULL OR termination_reason_code = '');
