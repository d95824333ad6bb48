// Images of the host's frames decoded the quickest way this page has:
//   small PNGs (text, window chrome) right here, at once (png.js): no task to wait for;
//   everything else by the browser on another thread: WebCodecs' ImageDecoder where the page has
//   it (secure contexts), which takes the bytes as they are, else createImageBitmap() on a Blob,
//   whose bytes travel through the browser's blob store first.
// decode(bytes, mime) gives an image (ImageData, VideoFrame or ImageBitmap; what is not ImageData
// has close()) or a promise of one.

import { decodePng } from './png.js';

// Above this a PNG decodes faster on the browser's thread than here.
const PNG_HERE_MAX_PIXELS = 256 * 1024;

export function imageDecoder(scope = globalThis) {
  // The types ImageDecoder takes, learnt once (until then, the Blob way).
  const viaDecoder = new Set();
  if (typeof scope.ImageDecoder?.isTypeSupported === 'function') {
    for (const type of ['image/jpeg', 'image/png']) {
      scope.ImageDecoder.isTypeSupported(type).then(
        (yes) => yes && viaDecoder.add(type),
        () => {},
      );
    }
  }
  const viaBlob = (bytes, mime) => scope.createImageBitmap(new scope.Blob([bytes], { type: mime }));
  const viaImageDecoder = (bytes, mime) => {
    let decoder;
    try {
      decoder = new scope.ImageDecoder({ data: bytes, type: mime });
    } catch {
      return viaBlob(bytes, mime);
    }
    return decoder.decode().then(
      ({ image }) => {
        decoder.close();
        return image;
      },
      () => {
        decoder.close();
        return viaBlob(bytes, mime); // let the other way say what is wrong with it
      },
    );
  };
  return (bytes, mime) => {
    if (mime === 'image/png') {
      // Only an opaque one: its pixels go into the layer as they are (see Layers), where a
      // transparent one would have to be laid over what is there.
      const png = decodePng(bytes, PNG_HERE_MAX_PIXELS);
      if (png?.opaque) return new scope.ImageData(png.data, png.width, png.height);
    }
    return viaDecoder.has(mime) ? viaImageDecoder(bytes, mime) : viaBlob(bytes, mime);
  };
}
