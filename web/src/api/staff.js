// Staff invitations, a matchmaker's cloud identity and account status, with their error mapping.
import { apiClient, extractCloudError, toCloudRequestError, MatchmakerBannedError, MatchmakerNotRegisteredError } from './client.js'

const replyCode = (e) => e?.response?.data?.code

export async function createInvitation(body) {
  try {
    return await apiClient.post('/api/v1/matchmaker-invitations', body)
  } catch (e) {
    throw new Error(extractCloudError(e, '生成邀请失败'))
  }
}

export async function verifyInvitation(token) {
  try {
    return await apiClient.get(`/api/v1/matchmaker-invitations/${encodeURIComponent(token)}/verify`)
  } catch (e) {
    return { valid: false, error: extractCloudError(e, '验证失败') }
  }
}

export async function acceptInvitation({ token, ...fields }) {
  try {
    return await apiClient.post(`/api/v1/matchmaker-invitations/${encodeURIComponent(token)}/accept`, fields)
  } catch (e) {
    throw new Error(extractCloudError(e, '注册失败'))
  }
}

export async function listInvitations() {
  try {
    const reply = await apiClient.get('/api/v1/matchmaker-invitations')
    return reply?.invitations ?? []
  } catch (e) {
    throw new Error(extractCloudError(e, '查询邀请列表失败'))
  }
}

// A failure carries the HTTP status when there was an answer (404: unknown or already voided).
export async function revokeInvitation(invitationToken) {
  try {
    await apiClient.delete(`/api/v1/matchmaker-invitations/${encodeURIComponent(invitationToken)}`)
  } catch (e) {
    const error = new Error(extractCloudError(e, '作废邀请失败'))
    if (e?.response?.status) error.status = e.response.status
    throw error
  }
}

export async function patchMatchmakerIdentity(matcherDbId, fields) {
  try {
    await apiClient.patch(`/api/v1/matchmakers/${matcherDbId}/identity`, fields)
    return 'ok'
  } catch (e) {
    if (replyCode(e) === 'MATCHMAKER_NOT_FOUND') return 'not_registered'
    throw toCloudRequestError(e, '改', '同步红娘显示身份失败')
  }
}

export async function getMatchmakerIdentity(matcherDbId) {
  try {
    return await apiClient.get(`/api/v1/matchmakers/${matcherDbId}/identity`)
  } catch (e) {
    if (replyCode(e) === 'MATCHMAKER_NOT_FOUND') throw new MatchmakerNotRegisteredError()
    throw toCloudRequestError(e, '读', '读取红娘云端身份失败')
  }
}

export async function setMatchmakerAccountStatus(matcherDbId, status) {
  const verb = status === 'disabled' ? '停用' : '恢复'
  try {
    return await apiClient.patch(`/api/v1/matchmakers/${matcherDbId}/status`, { status })
  } catch (e) {
    if (replyCode(e) === 'MATCHMAKER_NOT_FOUND') throw new MatchmakerNotRegisteredError()
    if (replyCode(e) === 'ACCOUNT_BANNED') throw new MatchmakerBannedError()
    throw toCloudRequestError(e, verb, `${verb}云端账号失败`)
  }
}
