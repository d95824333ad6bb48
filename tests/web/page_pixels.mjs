// What the browser client's canvas shows at a point of the remote screen (0-1 in each axis).
export async function pixelAt(page, nx, ny) {
  return page.evaluate((x, y) => window.nimbrelDebug.pixel(x, y), nx, ny);
}
