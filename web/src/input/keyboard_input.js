// The keyboards: the phone's, through the typing field (whose edits become text and keys), the
// bar of keys a phone's keyboard lacks (with modifiers latched for the next key), and a
// computer's own, whenever no panel of the page is being typed in.

import { commands } from '../protocol/messages.js';
import { FIELD_START, fieldEdit, keyCommand, typedText } from './keyboard.js';

const $ = (id) => document.getElementById(id);

export class KeyboardInput {
  // `send(command)` sends to the computer; `canvas` is the screen (keys typed on it are the
  // computer's); `resize()` lays the page out again when the bar comes or goes.
  constructor({ send, canvas, resize }) {
    this.send = send;
    this.canvas = canvas;
    this.resize = resize;
    this.field = $('typing');
    this.heldMods = new Set();
    this.typing = false;
    this.committed = '';
    this.composing = false;
  }

  bind() {
    this.bindField();
    this.bindBar();
    this.bindComputerKeys();
  }

  setTyping(on) {
    this.typing = on;
    $('keybar').hidden = !on;
    $('tool-keyboard').classList.toggle('on', on);
    if (on) {
      this.focus();
    } else {
      this.field.blur();
      this.clearMods();
    }
    this.send(commands.caretWatch(on));
    requestAnimationFrame(() => this.resize());
  }

  focus() {
    this.field.focus({ preventScroll: true });
  }

  clearMods() {
    this.heldMods.clear();
    for (const b of document.querySelectorAll('[data-mod]')) b.classList.remove('on');
  }

  sendKey(k, mods = []) {
    this.send(commands.key(k, [...new Set([...this.heldMods, ...mods])]));
    this.clearMods();
  }

  resetField() {
    this.field.value = FIELD_START;
    this.committed = FIELD_START;
  }

  // What the field gained or lost since it was last read goes to the computer.
  flushTyping() {
    const value = this.field.value;
    const edit = fieldEdit(this.committed, value);
    this.committed = value;
    for (let i = 0; i < edit.deleted; i++) this.sendKey('backspace');
    const lines = edit.inserted.split('\n');
    lines.forEach((line, i) => {
      if (i > 0) this.sendKey('enter');
      if (!line) return;
      // A character typed while a bar modifier is latched is a chord (Ctrl + C).
      if (this.heldMods.size && [...line].length === 1) this.sendKey(line.toLowerCase());
      else this.send(commands.text(line));
    });
    if (edit.refill) this.resetField();
  }

  bindField() {
    const field = this.field;
    this.resetField();
    field.addEventListener('keydown', (e) => {
      const command = keyCommand(e, [...this.heldMods]);
      if (!command) return;
      e.preventDefault();
      this.sendKey(command.k, command.mods);
    });
    field.addEventListener('compositionstart', () => (this.composing = true));
    field.addEventListener('compositionend', () => {
      this.composing = false;
      this.flushTyping();
    });
    field.addEventListener('input', (e) => {
      if (this.composing || e.isComposing) return;
      this.flushTyping();
    });
    field.addEventListener('blur', () => {
      // Tapping the bar's own buttons keeps typing on; leaving the page or the field ends it.
      setTimeout(() => {
        if (this.typing && document.activeElement !== field) {
          this.typing = false;
          $('keybar').hidden = true;
          $('tool-keyboard').classList.remove('on');
          this.send(commands.caretWatch(false));
          this.resize();
        }
      }, 150);
    });
  }

  bindBar() {
    const fn = $('keys-fn');
    for (let i = 1; i <= 12; i++) {
      const b = document.createElement('button');
      b.type = 'button';
      b.dataset.key = 'f' + i;
      b.textContent = 'F' + i;
      fn.append(b);
    }
    const bar = $('keybar');
    bar.addEventListener('pointerdown', (e) => {
      // Keep the focus (and the phone's keyboard) in the text field.
      if (e.target.closest('button')) e.preventDefault();
    });
    bar.addEventListener('click', (e) => {
      const b = e.target.closest('button');
      if (!b) return;
      this.pressBarButton(b, fn);
      if (this.typing) this.focus();
    });
  }

  pressBarButton(b, fn) {
    if (b.id === 'keys-fn-toggle') {
      fn.hidden = !fn.hidden;
      b.classList.toggle('on', !fn.hidden);
      this.resize();
    } else if (b.dataset.mod) {
      const mod = b.dataset.mod;
      if (this.heldMods.has(mod)) this.heldMods.delete(mod);
      else this.heldMods.add(mod);
      b.classList.toggle('on', this.heldMods.has(mod));
    } else if (b.dataset.key) {
      this.sendKey(b.dataset.key);
    }
  }

  // A physical keyboard on a computer: keys go to the host whenever no panel is being typed in.
  bindComputerKeys() {
    window.addEventListener('keydown', (e) => {
      if (e.target !== document.body && e.target !== this.canvas) return;
      const command = keyCommand(e, [...this.heldMods]);
      const text = command ? null : typedText(e);
      if (command) {
        e.preventDefault();
        this.sendKey(command.k, command.mods);
      } else if (text) {
        e.preventDefault();
        this.send(commands.text(text));
      }
    });
  }
}
