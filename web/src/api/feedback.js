// The feedback of the settings page to the cloud: a multipart form with the fields and the chosen
// screenshots themselves as files "images" (the cloud keeps the files; a local path would mean
// nothing to it). An empty contact is left out.
import { apiClient } from './client.js'

export function feedbackForm(fields, chosen) {
  const body = new FormData()
  body.append('feedback_type', fields.feedback_type)
  body.append('content', fields.content)
  if (String(fields.contact_info || '').trim()) body.append('contact_info', fields.contact_info.trim())
  for (const f of chosen) if (f.raw) body.append('images', f.raw, f.name || f.raw.name)
  return body
}

// Resolves with the cloud's reply; rejects like every cloud call.
export async function sendFeedback(fields, chosen) {
  const reply = await apiClient
    .getClient()
    .post('/api/v1/feedback', feedbackForm(fields, chosen), { headers: { 'Content-Type': 'multipart/form-data' } })
  return reply.data
}
