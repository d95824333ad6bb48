// Pairing with the computer that served the page: the form that takes a pairing link, the key
// kept (on a plain-http page for the tab only, unless the person ticks "remember"), and the note
// that offers to remember it.

import { pairingKeyText, parsePairingKey } from '../protocol/bytes.js';
import { KeyStorage, REMEMBER_RISK, pageStorages } from '../protocol/key_storage.js';
import { parsePairing } from '../protocol/link.js';

const STORAGE_KEY = 'nimbrel.pairing';
const $ = (id) => document.getElementById(id);

export class PairingPanel extends EventTarget {
  // Events: "pair" (detail: { pairing }) once the person gave a pairing link.
  constructor() {
    super();
    this.keyStorage = new KeyStorage({ ...pageStorages(), names: [STORAGE_KEY] });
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

  save(pairing) {
    if (this.cloud) return;
    this.kept = pairing;
    // Where the browser refuses to store it, it is kept in memory for this page only.
    this.keyStorage.setItem(STORAGE_KEY, JSON.stringify({ id: pairing.id, name: pairing.name, k: pairingKeyText(pairing.key) }));
  }

  load() {
    try {
      const stored = JSON.parse(this.keyStorage.getItem(STORAGE_KEY) ?? 'null');
      const key = stored && parsePairingKey(stored.k);
      this.kept = key ? { id: stored.id, name: stored.name, key } : null;
    } catch {
      this.kept = null;
    }
    return this.kept;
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
