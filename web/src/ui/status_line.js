// The status line over the screen: a text and its buttons (statusFor gives both), or nothing.

const $ = (id) => document.getElementById(id);
const LABELS = { retry: 'Try now', repair: 'Pair again', hosts: 'Computers' };

// `status`: { text, tone, actions } or null; `onAction(action)` when a button is pressed.
export function showStatus(status, onAction = () => {}) {
  const box = $('status');
  box.hidden = !status;
  if (!status) return;
  box.className = status.tone;
  $('status-text').textContent = status.text;
  $('status-actions').replaceChildren(
    ...status.actions.map((action) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = LABELS[action];
      button.onclick = () => onAction(action);
      return button;
    }),
  );
}
