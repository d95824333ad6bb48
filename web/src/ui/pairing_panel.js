// Pairing with the computer that served the page: the form that takes a pairing link, the key
// kept (on a plain-http page for the tab only, unless the person ticks "remember"), and the note
// that offers to remember it. Beside the key is kept whether a version-2 session completed under
// it (keys.js).

import { pairingKeyText, parsePairingKey } from '../protocol/bytes.js';
import { KeyStorage, REMEMBER_RISK, pageStorages } from '../protocol/key_storage.js';
import { markedV2 } from '../protocol/keys.js';
import { parsePairing } from '../protocol/link.js';

const STORAGE_KEY = 'nimbrel.pairing';
const $ = (id) => document.getElementById(id);

export class PairingPanel extends EventTarget {
  // Events: "pair" (detail: { pairing }) once the person gave a pairing link. `storages`: the
  // page's (pageStorages), or a test's.
  constructor(storages = pageStorages()) {
    super();
    this.keyStorage = new KeyStorage({ ...storages, names: [STORAGE_KEY] });
    this.kept = null; // the pairing last kept or loaded: it moves when the person changes where
    this.noteClosed = false;
    this.cloud = false; // served by Nimbrel Cloud, whose list keeps a key per computer
  }

  bind() {
    for (const line of document.querySelectorAll('.remember-risk')) line.textContent = REMEMBER_RISK;
    for (const box of [$('pair-remember'), $('remember-box')]) box.onchange = () => this.setRemember(box.checked);
    $('remember-close').onclick = () => {
      this.noteClosed = true;
      $('remember').hidden = true;
    };
    $('pair').addEventListener('submit', (e) => {
      e.preventDefault();
      this.submit();
    });
  }

  submit() {
    const pairing = parsePairing($('pair-link').value);
    if (!pairing) {
      $('pair-error').hidden = false;
      $('pair-error').textContent = 'That is not a pairing link: it should start with nimbrel://pair? and carry a key.';
      return;
    }
    this.save(pairing);
    $('pair').hidden = true;
    this.dispatchEvent(new CustomEvent('pair', { detail: { pairing } }));
  }

  // Keeps `pairing` ({ id, name, key, v2 }). The same computer's same key again (the browser
  // link opened once more) keeps the version-2 mark, which `pairing.v2` then says too.
  save(pairing) {
    if (this.cloud) return;
    const previous = this.stored();
    pairing.v2 = pairing.v2 === true || (previous?.id === pairing.id && markedV2(previous, pairing.key));
    this.kept = pairing;
    const entry = { id: pairing.id, name: pairing.name, k: pairingKeyText(pairing.key), ...(pairing.v2 ? { v2: true } : {}) };
    // Where the browser refuses to store it, it is kept in memory for this page only.
    this.keyStorage.setItem(STORAGE_KEY, JSON.stringify(entry));
  }

  // A version-2 session completed with the computer of `pairing`: marked beside its key, if that
  // is still the one kept.
  markV2(pairing) {
    pairing.v2 = true;
    const kept = this.stored();
    if (!this.cloud && kept?.id === pairing.id && markedV2({ ...kept, v2: true }, pairing.key)) this.save(pairing);
  }

  load() {
    const stored = this.stored();
    const key = stored && parsePairingKey(stored.k);
    this.kept = key ? { id: stored.id, name: stored.name, key, v2: markedV2(stored, key) } : null;
    return this.kept;
  }

  // What is kept, as kept, or null.
  stored() {
    try {
      const value = JSON.parse(this.keyStorage.getItem(STORAGE_KEY) ?? 'null');
      return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
    } catch {
      return null;
    }
  }

  forget() {
    this.keyStorage.removeItem(STORAGE_KEY);
    this.kept = null;
  }

  // On a plain-http page the key is kept for the tab: a note says so and offers to remember
  // the computer, until the person ticks it or closes the note.
  offerRemember() {
    if (!this.keyStorage.offer || this.keyStorage.remember || this.noteClosed) return;
    this.showRemember();
    $('remember').hidden = false;
  }

  showRemember() {
    $('pair-remember-row').hidden = !this.keyStorage.offer;
    for (const box of [$('pair-remember'), $('remember-box')]) box.checked = this.keyStorage.remember;
  }

  setRemember(remember) {
    this.keyStorage.setRemember(remember);
    // Where the new place refused it, the key stays with this page.
    if (this.kept) this.save(this.kept);
    this.showRemember();
  }

  show(error) {
    $('remember').hidden = true;
    this.showRemember();
    $('pair').hidden = false;
    $('pair-error').hidden = !error;
    $('pair-error').textContent = error ?? '';
  }
}
