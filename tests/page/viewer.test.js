// The quick view's pure pieces (viewer.js) and the media markup (media.js), loaded into a vm context:
// preview kinds, text decoding, the code view and its highlighting, CSV parsing and escaping, waveforms,
// covers and the shared playable-copy request.
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const test = require('node:test');
const vm = require('node:vm');

const UI = path.join(__dirname, '..', '..', 'ui');

function load(file, extra = {}) {
  const context = { TextDecoder, TextEncoder, Promise, ...extra };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(fs.readFileSync(path.join(UI, file), 'utf8'), context, { filename: file });
  return { ctx: context, global: vm.runInContext(file === 'viewer.js' ? 'Viewer' : 'Media', context) };
}

const V = load('viewer.js').global;
const bytes = a => new Uint8Array(a);

test('kindOf: category first, then the extension sets', () => {
  const cases = [
    ['arw', 'raw', 'raw'], ['jpg', 'raw', 'raw'], ['jpg', 'photo', 'image'], ['svg', 'design', 'image'],
    ['heic', 'photo', 'image'], ['tiff', 'photo', 'image'], ['pdf', 'doc', 'pdf'], ['docx', 'doc', 'office'],
    ['numbers', 'doc', 'office'], ['odp', 'doc', 'office'], ['html', 'code', 'html'], ['htm', 'code', 'html'],
    ['csv', 'doc', 'csv'], ['js', 'code', 'text'], ['weird', 'code', 'text'], ['md', 'doc', 'text'],
    ['srt', 'other', 'text'], ['zip', 'archive', 'none'], ['ttf', 'font', 'none'], ['—', 'other', 'none'],
    ['mp4', 'video', 'none'],
  ];
  for (const [ext, code, kind] of cases) assert.equal(V.kindOf(ext, code), kind, `${ext}/${code}`);
});

test('decode: UTF-8, a cut final character, UTF-16LE with BOM, GB18030, binary', () => {
  const utf8 = Buffer.from('ab你好');
  assert.equal(V.decode(bytes(utf8).buffer), 'ab你好');
  assert.equal(V.decode(bytes(utf8.subarray(0, utf8.length - 1))), 'ab你', 'the cut character is dropped, not replaced');
  assert.equal(V.decode(bytes(Buffer.from('\ufeffhé', 'utf8'))), 'hé', 'a UTF-8 BOM is not text');
  const utf16 = Buffer.from('\ufeff中文字幕，第一行', 'utf16le');
  assert.equal(V.decode(bytes(utf16)), '中文字幕，第一行');
  const gb = [0xc4, 0xe3, 0xba, 0xc3, 0x2c, 0xd6, 0xd0, 0xce, 0xc4]; // 你好,中文
  assert.equal(V.decode(bytes(gb)), '你好,中文');
  assert.equal(V.decode(bytes([])), '');
  const bin = new Uint8Array(100).fill(65);
  bin.fill(0, 0, 11);
  assert.equal(V.decode(bin), null, '11 zeros in 100 bytes is binary');
  bin.fill(65, 10, 11);
  assert.equal(V.decode(bin), '\0'.repeat(10) + 'A'.repeat(90), 'exactly a tenth is still text');
  // Only the first 8000 bytes are examined: zeros after them do not make a text binary.
  const late = new Uint8Array(20000).fill(0x61);
  late.fill(0, 8000);
  assert.notEqual(V.decode(late), null);
  // ASCII in UTF-16LE has half its bytes zero, so it counts as binary, BOM included in the test.
  assert.equal(V.decode(bytes(Buffer.from('\ufeffplain ascii', 'utf16le'))), null);
});

/** The blocks of a code view's number column or source: their row counts and their markup. */
function blocksOf(html, cls) {
  const pre = html.match(new RegExp(`<pre class="${cls}"[^>]*>([\\s\\S]*?)</pre>`))[1];
  return [...pre.matchAll(/<div class="pc" style="--rows:(\d+)">([\s\S]*?)<\/div>/g)].map(m => ({ rows: Number(m[1]), html: m[2] }));
}
const textOf = html => html.replace(/<[^>]*>/g, '').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"').replace(/&amp;/g, '&');

test('codeHTML: numbers, wrapping, JSON reformatting and the highlighting limit', () => {
  assert.match(V.codeHTML('', 'js'), /<pre class="ln">1<\/pre><pre class="src"><\/pre>/);
  assert.equal(V.codeHTML('', 'txt'), '<div class="vcode wrap"><pre class="ln"></pre><pre class="src"></pre></div>');
  assert.match(V.codeHTML('a\nb\n', 'py'), /<pre class="ln">1\n2\n3<\/pre>/);
  assert.match(V.codeHTML('<b>if</b>', 'md'), /<pre class="src">&lt;b&gt;if&lt;\/b&gt;<\/pre>/, 'plain: escaped, not highlighted');
  assert.match(V.codeHTML('{"a":[1,2]}', 'json'), /\{\n {2}<i class="hs">&quot;a&quot;<\/i>: \[\n {4}<i class="hn">1<\/i>/);
  assert.match(V.codeHTML('{"a":', 'json'), /<pre class="src">\{<i class="hs">&quot;a&quot;<\/i>:<\/pre>/, 'invalid JSON as it stands');
  const exact = '1' + ' '.repeat(V.HL_MAX - 1);
  assert.match(V.codeHTML(exact, 'js'), /<i class="hn">1<\/i>/, 'exactly HL_MAX is still highlighted');
  const json = '[' + ' '.repeat(V.HL_MAX - 2) + ']';
  const source = html => textOf(html.match(/<pre class="src">([\s\S]*)<\/pre>/)[1]);
  assert.equal(source(V.codeHTML(json, 'json')), json, 'a JSON text of HL_MAX characters is not reformatted');
  assert.doesNotMatch(V.codeHTML(exact + ' ', 'js'), /<i /, 'longer: not highlighted');
});

test('codeHTML: a long text comes in blocks of at most 4 KiB, cut after a line feed where one falls within', () => {
  // The engine lays out and skips a block at a time; one block of 2 MiB holds the window for minutes.
  const PIECE = 4096;
  const line = 'x'.repeat(99) + '\n';
  const range = (a, b) => Array.from({ length: b - a + 1 }, (_, i) => String(a + i)).join('\n');
  const cases = [
    // name, text, extension, the blocks' text lengths, the number column's blocks
    ['lines: each block ends after the last line feed that fits', line.repeat(100), 'js', [4000, 4000, 2000],
      [range(1, 40), range(41, 80), range(81, 101)]],
    ['one long line: cut inside it, the later blocks continue it without a number', 'x'.repeat(10000), 'js',
      [4096, 4096, 1808], ['1', ' ', ' ']],
    ['a cut never parts a surrogate pair', 'a' + '😀'.repeat(2500), 'js', [4095, 906], ['1', ' ']],
    ['a string across a cut is closed and opened again', '"' + 'a'.repeat(5000) + '"\nb', 'js', [4096, 908],
      ['1', ' \n2']],
    ['plain text: wrapped blocks, no numbers', 'x'.repeat(10000), 'txt', [4096, 4096, 1808], null],
  ];
  for (const [name, text, ext, lengths, numbers] of cases) {
    const html = V.codeHTML(text, ext);
    const src = blocksOf(html, 'src');
    assert.deepEqual(src.map(b => textOf(b.html).length), lengths, name);
    assert.equal(src.map(b => textOf(b.html)).join(''), text, `${name}: every character once, in order`);
    if (!numbers) {
      assert.match(html, /^<div class="vcode wrap"><pre class="ln"><\/pre>/, name);
      continue;
    }
    const ln = blocksOf(html, 'ln');
    assert.deepEqual(ln.map(b => b.html), numbers, name);
    // Unwrapped rows are one line high, so equal row counts keep every number beside its line.
    assert.deepEqual(ln.map(b => b.rows), src.map(b => b.rows), `${name}: rows`);
    for (const b of src) assert.equal(b.rows, textOf(b.html).replace(/\n$/, '').split('\n').length, `${name}: rows of a block`);
  }
  const string = blocksOf(V.codeHTML(cases[3][1], 'js'), 'src');
  assert.match(string[0].html, /^<i class="hs">&quot;a+<\/i>$/);
  assert.match(string[1].html, /^<i class="hs">a+&quot;<\/i>\nb$/);
  assert.equal(V.codeHTML('x'.repeat(PIECE), 'js'), `<div class="vcode"><pre class="ln">1</pre><pre class="src">${'x'.repeat(PIECE)}</pre></div>`,
    'a text that fits one block is shown as one');
});

test('highlight: one pass, comment styles per extension, keywords as whole words in any case', () => {
  assert.equal(V.highlight('x = "a // b" // c', 'js'), 'x = <i class="hs">&quot;a // b&quot;</i> <i class="hc">// c</i>');
  assert.equal(V.highlight('/* a\nb */if', 'c'), '<i class="hc">/* a\nb */</i><i class="hk">if</i>');
  assert.equal(V.highlight('# note\nIF x', 'py'), '<i class="hc"># note</i>\n<i class="hk">IF</i> x');
  assert.equal(V.highlight('a -- b', 'sql'), 'a <i class="hc">-- b</i>');
  assert.equal(V.highlight('<!-- a\n--> <p>', 'html'), '<i class="hc">&lt;!-- a\n--&gt;</i> &lt;p&gt;');
  assert.equal(V.highlight("'it\\'s' `a\nb`", 'js'), '<i class="hs">\'it\\\'s\'</i> <i class="hs">`a\nb`</i>');
  assert.equal(V.highlight('"open\nx"', 'js'), '&quot;open\nx&quot;', 'a double-quoted string stops at a line feed');
  assert.equal(V.highlight('0x1F x2 iffy _if', 'js'), '<i class="hn">0x1F</i> x2 iffy _if');
  assert.equal(V.highlight('a<b && "<i>"', 'js'), 'a&lt;b &amp;&amp; <i class="hs">&quot;&lt;i&gt;&quot;</i>');
});

test('parseCSV: separator, quoting, line ends, the row limit', () => {
  const rows = t => JSON.parse(JSON.stringify(V.parseCSV(t).rows));
  assert.deepEqual(rows('a\tb\tc,d\n1\t2'), [['a', 'b', 'c,d'], ['1', '2']]);
  assert.deepEqual(rows('a,b\tc\n'), [['a', 'b\tc']], 'as many tabs as commas: commas');
  assert.deepEqual(rows('n,q\r\n1,"x, ""y""\nz"\r\n2,'), [['n', 'q'], ['1', 'x, "y"\nz'], ['2', '']]);
  assert.deepEqual(rows('a,b\n\nc'), [['a', 'b'], [''], ['c']]);
  assert.deepEqual(rows('ab"c,d"e'), [['abc,de']], 'a quote starts quoting wherever it stands');
  assert.deepEqual(rows(''), []);
  const many = Array.from({ length: 1500 }, (_, i) => `r${i}`).join('\n');
  const capped = V.parseCSV(many);
  assert.equal(capped.rows.length, 1000);
  assert.equal(capped.capped, true);
  assert.equal(V.parseCSV('a\nb').capped, false);
});

test('csvHTML: escaped cells, row numbers, the empty file and the row note; the size note', () => {
  const html = V.csvHTML('名,"<b>&\'"""\n<script>,x\n');
  assert.equal(html, '<div class="vtable"><table><thead><tr><th class="rn"></th><th>名</th><th>&lt;b&gt;&amp;\'&quot;</th></tr></thead>' +
    '<tbody><tr><td class="rn">1</td><td>&lt;script&gt;</td><td>x</td></tr></tbody></table></div>');
  assert.match(V.csvHTML(''), /空文件/);
  assert.match(V.csvHTML('h\n'.repeat(1000)), /只显示前 1000 行/);
  assert.doesNotMatch(V.csvHTML('h\n'.repeat(999)), /只显示前/);
  assert.equal(V.truncNote(2097152), '');
  assert.match(V.truncNote(2097153), /文件较大，只显示开头 2 MB/);
});

const { global: M, ctx: mctx } = load('media.js');

test('peaksOf and hueOf', () => {
  assert.deepEqual([...M.peaksOf('0z')], [0, 1]);
  assert.deepEqual([...M.peaksOf('')], []);
  assert.equal(M.peaksOf('h')[0], 17 / 35);
  assert.equal(M.hueOf('00016800ffffffff'), 0x000168 % 360);
  assert.equal(M.hueOf('ffffff0000000000'), 0xffffff % 360);
});

/** The bars of each drawing of a waveform, read back from its path as [x, y, width, height] texts. */
function waveBars(html) {
  return [...html.matchAll(/<svg class="(w[01])"[^>]*><path d="([^"]*)"\/><\/svg>/g)].map(([, layer, d]) => ({
    layer,
    bars: [...d.matchAll(/M([\d.]+) ([\d.]+)h([\d.]+)v([\d.]+)h-([\d.]+)z/g)].map(m => {
      assert.equal(m[5], m[3], 'each bar closes back to its left edge');
      return m.slice(1, 5);
    }),
    rest: d.replace(/M[\d.]+ [\d.]+h[\d.]+v[\d.]+h-[\d.]+z/g, ''),
  }));
}

test('waveHTML: bars from base-36 peaks, 64 thin bars without peaks, escaped hash', () => {
  const html = M.waveHTML(M.peaksOf('0z'), 'ab12');
  assert.match(html, /^<div class="wv" data-wh="ab12"><svg class="w0" viewBox="0 0 100 100" preserveAspectRatio="none"/);
  const two = [['8.00', '48.50', '34.00', '3.00'], ['58.00', '3.00', '34.00', '94.00']];
  assert.deepEqual(waveBars(html), [{ layer: 'w0', bars: two, rest: '' }, { layer: 'w1', bars: two, rest: '' }],
    'both layers hold the same two bars, nothing else');
  const flat = waveBars(M.waveHTML([], 'h'));
  assert.deepEqual(flat.map(l => l.bars.length), [64, 64]);
  assert.deepEqual(flat[0].bars[0], ['0.25', '48.50', '1.06', '3.00']);
  assert.deepEqual(flat[0].bars[63], ['98.69', '48.50', '1.06', '3.00']);
  assert.equal(M.waveHTML('z', 'h'), M.waveHTML([1], 'h'), 'a peaks text is read as peaks');
  assert.match(M.waveHTML([], '"><img>'), /data-wh="&quot;&gt;&lt;img&gt;"/);
});

test('artHTML and audioThumbHTML: a gradient cover from the hash, or the cover image', () => {
  assert.match(M.artHTML('000010aa', ''), /^<div class="art gen" style="--h:16"><svg /);
  assert.match(M.artHTML('000010aa', ''), /<circle cx="6" cy="18" r="3"\/><circle cx="18" cy="16" r="3"\/><path d="M9 18V5L21 3V16"\/>/);
  assert.equal(M.artHTML('000010aa', 'asset://x/"a&b'), '<div class="art" style="--h:16"><img loading="lazy" alt="" src="asset://x/&quot;a&amp;b"></div>');
  assert.match(M.audioThumbHTML('000010aa', '', '0'), /^<div class="aut" style="--h:16"><div class="auw"><div class="wv" data-wh="000010aa">/);
  assert.match(M.audioThumbHTML('000010aa', 'c.jpg', ''), /^<div class="aut cv" style="--h:16"><img loading="lazy" alt="" src="c.jpg"><div class="auw">/);
});

test('playableUrl: one request per file, shared; a failure is forgotten so the next call asks again', async () => {
  const asked = [];
  let fail = true;
  mctx.__makePlayable = rel => {
    asked.push(rel);
    return fail ? Promise.reject('本机没有 ffmpeg') : Promise.resolve('asset://copy/' + rel);
  };
  const a = M.playableUrl('v/a.mkv');
  const b = M.playableUrl('v/a.mkv');
  assert.equal(a, b);
  await assert.rejects(a, e => e === '本机没有 ffmpeg');
  assert.deepEqual(asked, ['v/a.mkv']);
  fail = false;
  assert.equal(await M.playableUrl('v/a.mkv'), 'asset://copy/v/a.mkv');
  assert.equal(await M.playableUrl('v/a.mkv'), 'asset://copy/v/a.mkv');
  assert.deepEqual(asked, ['v/a.mkv', 'v/a.mkv']);
});

test('nameText: bytes that are not UTF-8 are shown decoded, each part of a path on its own', () => {
  const cases = [
    ['plain/名字.jpg', 'plain/名字.jpg'],
    // GBK 测试 as the back end sends it: each byte b as U+DC00+b.
    ['\uDCB2\uDCE2\uDCCA\uDCD4.txt', '测试.txt'],
    // GBK 謵测, whose first two bytes happen to be valid UTF-8 (U+0590) and so come as that character.
    ['\u0590\uDCB2\uDCE2', '謵测'],
    ['照片/\uDCB2\uDCE2/a.jpg', '照片/测/a.jpg'],
    // Bytes that are not GB18030 either are shown as escapes; the rest of the name stays.
    ['caf\uDCE9', 'caf\\xE9'],
    ['dup\uDCFE.txt', 'dup\\xFE.txt'],
    // A surrogate pair is a character like any other.
    ['\uD83D\uDCFE.png', '\uD83D\uDCFE.png'],
    [undefined, ''],
  ];
  for (const [name, shown] of cases) assert.equal(V.nameText(name), shown, JSON.stringify(name));
});
