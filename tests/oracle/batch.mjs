// The exchange every oracle script speaks with the tests: one JSON request on standard input,
// one JSON reply on standard output, byte strings as lower-case hex.

export const fromHex = (hex) => Uint8Array.from(Buffer.from(hex ?? '', 'hex'));
export const toHex = (bytes) => Buffer.from(bytes).toString('hex');

// Reads {"<field>": [item, ...]} from standard input, answers each item with `handle` (an item
// that throws is answered {"error": text}, so one bad case does not hide the others) and writes
// {"results": [answer, ...]}.
export async function answerEach(field, handle) {
  let input = '';
  process.stdin.setEncoding('utf8');
  for await (const chunk of process.stdin) input += chunk;
  const results = JSON.parse(input)[field].map((item) => {
    try {
      return handle(item);
    } catch (e) {
      return { error: String(e?.message ?? e) };
    }
  });
  process.stdout.write(JSON.stringify({ results }) + '\n');
}
