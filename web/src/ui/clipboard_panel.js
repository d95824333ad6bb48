// The clipboard panel: text sent to the computer's clipboard, and the computer's clipboard
// fetched, copied to this device where the browser allows it, else selected for the person.

import { commands } from '../protocol/messages.js';

const $ = (id) => document.getElementById(id);

export class ClipboardPanel {
  // `send(command)` sends to the computer.
  constructor(send) {
    this.send = send;
    this.panel = $('clip');
    this.note = $('clip-note');
    this.text = $('clip-text');
  }

  bind() {
    $('tool-clip').onclick = () => {
      this.panel.hidden = !this.panel.hidden;
      $('tool-clip').classList.toggle('on', !this.panel.hidden);
      this.note.textContent = '';
    };
    $('clip-close').onclick = () => {
      this.panel.hidden = true;
      $('tool-clip').classList.remove('on');
    };
    $('clip-get').onclick = () => {
      this.note.textContent = 'Asking the computer…';
      this.send(commands.getClip());
    };
    $('clip-send').onclick = () => this.sendText();
  }

  async sendText() {
    let value = this.text.value;
    if (!value && navigator.clipboard?.readText) {
      try {
        value = await navigator.clipboard.readText();
        this.text.value = value;
      } catch {
        // not allowed: the text field is the way
      }
    }
    if (!value) {
      this.note.textContent = 'Type or paste the text to send above.';
      return;
    }
    this.send(commands.setClip(value));
    this.note.textContent = `Sent ${[...value].length} characters: paste them on the computer.`;
  }

  // The computer's clipboard, as it sent it.
  async receive(value) {
    this.text.value = value;
    this.panel.hidden = false;
    $('tool-clip').classList.add('on');
    try {
      await navigator.clipboard.writeText(value);
      this.note.textContent = value ? 'Copied to this device.' : "The computer's clipboard is empty.";
    } catch {
      this.text.focus();
      this.text.select();
      this.note.textContent = value ? 'Selected above: copy it with your device.' : "The computer's clipboard is empty.";
    }
  }
}
