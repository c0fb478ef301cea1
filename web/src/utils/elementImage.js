// A rendered element as a PNG data address: the element is copied with its computed styles into
// an SVG foreign object, drawn on a canvas at the given pixel ratio, and read back.

function inlineStyles(source, target) {
  const computed = getComputedStyle(source)
  const text = Array.from(computed)
    .map((name) => `${name}:${computed.getPropertyValue(name)}`)
    .join(';')
  target.setAttribute('style', text)
  const from = source.children
  const to = target.children
  for (let i = 0; i < from.length; i++) inlineStyles(from[i], to[i])
}

export async function elementToPng(element, { pixelRatio = 2, quality = 0.98 } = {}) {
  const width = element.offsetWidth
  const height = element.offsetHeight
  const copy = element.cloneNode(true)
  inlineStyles(element, copy)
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
  canvas.width = Math.round(width * pixelRatio)
  canvas.height = Math.round(height * pixelRatio)
  const context = canvas.getContext('2d')
  context.scale(pixelRatio, pixelRatio)
  context.drawImage(image, 0, 0, width, height)
  return canvas.toDataURL('image/png', quality)
}
