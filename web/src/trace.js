// Where each message and frame of a session is on its way to the screen, as marks on the page's
// performance timeline, for the browser benchmarks; off (and free) unless switched on through
// the debug view. Every mark is named "nimbrel:STAGE" and carries a detail:
//   received   { seq }                a binary message came off the socket (seq counts the
//                                     session's binary messages from 0, as the channel does)
//   decrypted  { seq, frame? }        it was opened (and its plaintext read: frame is the frame's
//                                     id when it holds one)
//   parsed     { frame, kind, regions }  the frame's header read into what to draw (kind:
//                                     "base" or "patch")
//   decoded    { frame, region }      one of its images decoded
//   applied    { frame }              all of it in its layer
//   drawn      { frame }              all of it on the page's canvas
//   acked      { frame }              its acknowledgement handed to the socket
// Whoever reads the marks clears them (performance.clearMarks), or they pile up.

export const trace = {
  on: false,
  mark(stage, detail) {
    if (this.on) performance.mark(`nimbrel:${stage}`, { detail });
  },
};
