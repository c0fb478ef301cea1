// Where users reach support: settings of the build with the defaults below.
const env = import.meta.env
export const CONTACT = {
  email: env.VITE_SUPPORT_EMAIL || 'support@vantlor.com',
  wechatAccount: env.VITE_SUPPORT_WECHAT || '砚澄AI红娘助手',
  wechatQrContent: env.VITE_SUPPORT_WECHAT_URL || 'https://mp.weixin.qq.com/',
}
