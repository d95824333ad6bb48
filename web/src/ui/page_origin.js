// Whether the page came from a host ("direct") or from Nimbrel Cloud ("cloud"), and what this
// browser can decode, asked before anything else starts.

import { probeMode } from '../protocol/cloud.js';
import { retryDelay } from '../protocol/reconnect.js';
import { showStatus } from './status_line.js';

const pause = (seconds) => new Promise((resolve) => setTimeout(resolve, seconds * 1000));

// The origin's /healthz says which it is (a host answers 426, the service names itself). Asked
// again, backing off, while the answer is unusable: guessing wrong would pair or connect the
// wrong way.
export async function pageOrigin() {
  for (let attempt = 0; ; attempt++) {
    const mode = await probeMode();
    if (mode !== 'unknown') {
      showStatus(null);
      return mode;
    }
    const delay = retryDelay(attempt, Math.random());
    showStatus({ tone: 'error', text: `Can't reach ${location.host}. Trying again in ${Math.ceil(delay)} s…`, actions: [] });
    await pause(delay);
  }
}

export async function decodesHeic() {
  try {
    const response = await fetch('/sample.heic');
    if (!response.ok) return false;
    const bitmap = await createImageBitmap(await response.blob());
    bitmap.close();
    return true;
  } catch {
    return false;
  }
}
