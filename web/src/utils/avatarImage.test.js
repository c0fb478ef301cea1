import { describe, expect, it } from 'vitest'
import { AVATAR_MAX_SIDE, avatarFileName, avatarSize } from './avatarImage.js'

describe('avatar scaling', () => {
  it('brings the longer side down to 2,048 pixels and keeps the aspect', () => {
    expect(AVATAR_MAX_SIDE).toBe(2048)
    const cases = [
      [7744, 5163, 2048, 1365], // a 40-megapixel landscape photo
      [5163, 7744, 1365, 2048], // and upright
      [2048, 1536, 2048, 1536], // at the bound: kept
      [640, 480, 640, 480],
      [40000, 10, 2048, 1], // never below one pixel
    ]
    for (const [w, h, sw, sh] of cases) expect([w, h, avatarSize(w, h)]).toEqual([w, h, { width: sw, height: sh }])
  })

  it('names the scaled bytes by their own type', () => {
    const cases = [
      ['IMG_0001.JPG', 'image/jpeg', 'IMG_0001.JPG'],
      ['头像.jpeg', 'image/jpeg', '头像.jpeg'],
      ['scan.png', 'image/png', 'scan.png'],
      ['scan.png', 'image/jpeg', 'scan.jpg'],
      ['photo', 'image/webp', 'photo.webp'],
      ['', 'image/jpeg', 'avatar.jpg'],
    ]
    for (const [name, type, named] of cases) expect([name, type, avatarFileName(name, type)]).toEqual([name, type, named])
  })
})
