// @vitest-environment happy-dom
import { describe, it, expect } from 'vitest'
import { avatarThumbnailPath, extensionOf, mimeTypeForName, tempExtensionOf } from './files.js'

describe('extensionOf', () => {
  it.each([
    ['photo.jpg', 'jpg'],
    ['Photo.JPG', 'jpg'],
    ['archive.tar.gz', 'gz'],
    ['README', ''],
    ['.bashrc', ''],
    ['name.', ''],
    ['/home/a.b/notes', ''],
    ['C:\\照片\\证件照.PNG', 'png'],
    ['', ''],
  ])('%s → "%s"', (name, ext) => {
    expect(extensionOf(name)).toBe(ext)
  })

  it('gives the type of a file by the same rule', () => {
    expect(mimeTypeForName('扫描件.PDF')).toBe('application/pdf')
    expect(mimeTypeForName('jpg')).toBe('application/octet-stream')
  })
})

describe('tempExtensionOf', () => {
  it.each([
    ['photo.JPG', 'jpg'],
    ['clip.mp4', 'mp4'],
    ['a.abcdefghijklmnop', 'abcdefghijklmnop'],
    ['a.abcdefghijklmnopq', ''],
    ['report.v2-final', ''],
    ['合同.文档', ''],
    ['README', ''],
  ])('%s → "%s"', (name, ext) => {
    expect(tempExtensionOf(name)).toBe(ext)
  })
})

describe('avatarThumbnailPath', () => {
  const uuid = '0c6f8a52-7d3e-4b1a-9f2e-5a4b3c2d1e0f'
  it.each([
    [`/data/avatars/members/${uuid}.jpg`, `/data/avatars/members/thumbnails/${uuid}.webp`],
    [`C:\\Users\\王\\Corvalen\\avatars/members\\${uuid}.PNG`, `C:\\Users\\王\\Corvalen\\avatars/members\\thumbnails\\${uuid}.webp`],
    [`/data/avatars/matchmakers/${uuid}.`, `/data/avatars/matchmakers/thumbnails/${uuid}.webp`],
    [`/data/avatars/members/thumbnails/${uuid}.webp`, ''],
    ['/data/avatars/members/me.jpg', ''],
    ['https://cdn.example.com/avatars/members/a.jpg', ''],
    ['', ''],
  ])('%s → "%s"', (path, small) => {
    expect(avatarThumbnailPath(path)).toBe(small)
  })
})
