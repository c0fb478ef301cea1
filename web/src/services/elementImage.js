// A rendered element as a PNG data address: the element is copied with its computed styles into
// an SVG foreign object, drawn on a canvas at the given pixel ratio, and read back. An image drawn
// from an SVG may load nothing from outside it, so every picture inside is first embedded as a
// data address.
import { mimeTypeForName } from '../utils/files.js'
import * as commands from '../core/commands.js'

const blobToDataUrl = (blob) =>
  new Promise((resolve, reject) => {
    const reader = new FileReader()
    reader.onload = () => resolve(reader.result)
    reader.onerror = () => reject(reader.error)
    reader.readAsDataURL(blob)
  })

// The picture at `src` as a data address: a data address as it is, a web or blob address fetched,
// a local path read through the core. Empty when it cannot be read.
export async function imageDataUrl(src) {
  const text = String(src ?? '')
  if (!text || text.startsWith('data:')) return text
  try {
    if (/^(https?|blob):/i.test(text)) {
      const res = await fetch(text)
      if (!res.ok) return ''
      return await blobToDataUrl(await res.blob())
    }
    const base64 = await commands.readFileAsBase64({ path: text })
    return base64 ? `data:${mimeTypeForName(text)};base64,${base64}` : ''
  } catch (e) {
    console.warn('[海报] 图片读取失败:', e)
    return ''
  }
}

async function embedImages(copy) {
  for (const img of copy.querySelectorAll('img')) {
    const src = img.getAttribute('src') || ''
    if (!src || src.startsWith('data:')) continue
    const data = /^(https?|blob):/i.test(src) ? await imageDataUrl(src) : ''
    if (data) img.setAttribute('src', data)
    else img.removeAttribute('src')
  }
}

// The copy carries each element's computed style as its own declarations, so that the drawn image
// needs none of the page's style sheets. They are set through the style object: the page's policy
// refuses a style attribute written as text, and the declarations still serialize into one.
function inlineStyles(source, target) {
  const computed = getComputedStyle(source)
  for (const name of Array.from(computed)) target.style.setProperty(name, computed.getPropertyValue(name))
  const from = source.children
  const to = target.children
  for (let i = 0; i < from.length; i++) inlineStyles(from[i], to[i])
}

// The size in pixels of the picture `elementToPng` draws of the element at `pixelRatio`.
export const elementImageSize = (element, pixelRatio) => ({
  width: Math.round(element.offsetWidth * pixelRatio),
  height: Math.round(element.offsetHeight * pixelRatio),
})

export async function elementToPng(element, { pixelRatio = 2, quality = 0.98 } = {}) {
  const width = element.offsetWidth
  const height = element.offsetHeight
  const copy = element.cloneNode(true)
  inlineStyles(element, copy)
  await embedImages(copy)
  copy.setAttribute('xmlns', 'http://www.w3.org/1999/xhtml')
  const markup = new XMLSerializer().serializeToString(copy)
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="${width}" height="${height}">` +
    `<foreignObject x="0" y="0" width="100%" height="100%">${markup}</foreignObject></svg>`
  const image = new Image()
  image.decoding = 'sync'
  await new Promise((resolve, reject) => {
    image.onload = resolve
    image.onerror = () => reject(new Error('海报图像无法绘制'))
    image.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`
  })
  const canvas = document.createElement('canvas')
  const size = elementImageSize(element, pixelRatio)
  canvas.width = size.width
  canvas.height = size.height
  const context = canvas.getContext('2d')
  context.scale(pixelRatio, pixelRatio)
  context.drawImage(image, 0, 0, width, height)
  return canvas.toDataURL('image/png', quality)
}
