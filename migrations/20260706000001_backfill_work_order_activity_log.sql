-- Work orders made from a deep analysis get the timeline entry they were created without.
INSERT INTO activity_logs (entity_type, entity_id, action_type, content, actor_id, metadata, created_at)
SELECT 'work_order', w.id, 'AI深度精筛',
       'AI 深度分析完成，匹配度 ' || CAST(w.ai_match_score AS INTEGER) || ' 分',
       NULL, json_object('workOrderId', w.id), datetime('now')
FROM match_work_orders w
WHERE EXISTS (
        SELECT 1 FROM match_progress_records p
        WHERE p.match_work_order_id = w.id
          AND p.is_ai_generated = 1
          AND p.raw_input_text IS NULL
          AND p.ai_advice IS NULL)
  AND NOT EXISTS (
        SELECT 1 FROM activity_logs a
        WHERE a.entity_type = 'work_order'
          AND a.entity_id = w.id
          AND a.action_type = 'AI深度精筛')
ORDER BY w.id;
