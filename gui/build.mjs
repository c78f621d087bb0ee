// Builds the page's script and style sheet with esbuild.
//
//   node build.mjs [--outdir DIR] [--dev] [--admin-url URL]
//
// Writes DIR/app.js (one iife script, es2017) and DIR/app.css. Single-file
// components (.vue) go through the small plugin below: their template is
// compiled to a render function at build time, so the shipped script carries
// only Vue's runtime. --dev keeps Vue's development build, whose warnings the
// browser tests look for; the program embeds the production build.
import * as esbuild from 'esbuild';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const compiler = require('vue-template-compiler');
const transpile = require('vue-template-es2015-compiler');

const here = path.dirname(fileURLToPath(import.meta.url));

// Turns one .vue file into an ES module: the <script> block's default export
// gets the compiled render functions; the <style> block becomes an imported
// CSS module so that it lands in app.css.
export function compileSfc(source, file) {
  const sfc = compiler.parseComponent(source, { pad: 'line' });
  const errors = [];
  let render = 'null';
  let staticFns = '[]';
  if (sfc.template) {
    const out = compiler.compile(sfc.template.content, { whitespace: 'condense' });
    for (const e of out.errors) errors.push(`${file}: template: ${typeof e === 'string' ? e : e.msg}`);
    for (const t of out.tips) errors.push(`${file}: template: ${typeof t === 'string' ? t : t.msg}`);
    const fn = (code) => `function(){${code}}`;
    const code = transpile(
      `var __render = ${fn(out.render)};\n` +
        `var __static = [${out.staticRenderFns.map(fn).join(',')}];`,
    );
    render = '__render';
    staticFns = '__static';
    var compiled = code;
  } else {
    errors.push(`${file}: no <template>`);
  }
  let script = sfc.script ? sfc.script.content : 'export default {}';
  if (!/export default/.test(script)) errors.push(`${file}: <script> has no default export`);
  script = script.replace(/export default/, 'const __component =');
  const styles = sfc.styles.map((_, i) => `import ${JSON.stringify(`${file}?style=${i}`)};`).join('\n');
  const contents =
    `${styles}\n${script}\n${compiled || ''}\n` +
    `__component.render = ${render};\n__component.staticRenderFns = ${staticFns};\n` +
    `export default __component;\n`;
  return { contents, errors, styles: sfc.styles.map((s) => s.content) };
}

const vuePlugin = {
  name: 'vue-sfc',
  setup(build) {
    const cache = new Map();
    build.onLoad({ filter: /\.vue$/ }, async (args) => {
      const source = await readFile(args.path, 'utf8');
      const out = compileSfc(source, args.path);
      cache.set(args.path, out.styles);
      if (out.errors.length) return { errors: out.errors.map((text) => ({ text })) };
      return { contents: out.contents, loader: 'js', resolveDir: path.dirname(args.path) };
    });
    build.onResolve({ filter: /\.vue\?style=\d+$/ }, (args) => ({ path: args.path, namespace: 'vue-style' }));
    build.onLoad({ filter: /.*/, namespace: 'vue-style' }, (args) => {
      const [file, index] = args.path.split('?style=');
      return { contents: cache.get(file)[Number(index)], loader: 'css', resolveDir: path.dirname(file) };
    });
  },
};

// The administration console's machine list, on the host of the build's
// admin console address.
export function adminConsole(adminURL) {
  const host = adminURL.replace(/^[a-z]+:\/\//i, '').split(/[/?#]/)[0];
  return `https://${host}/#/machine?tab=machineList`;
}

export async function buildPage({ outdir, dev = false, write = true, adminURL = 'https://login.larkmesh.com/', minify = !dev }) {
  return esbuild.build({
    absWorkingDir: here,
    entryPoints: { app: path.join(here, 'src/main.js') },
    bundle: true,
    format: 'iife',
    target: 'es2017',
    charset: 'ascii',
    minify,
    legalComments: 'none',
    outdir,
    write,
    logLevel: 'warning',
    define: {
      'process.env.NODE_ENV': JSON.stringify(dev ? 'development' : 'production'),
      __ADMIN_CONSOLE__: JSON.stringify(adminConsole(adminURL)),
    },
    loader: { '.woff': 'dataurl', '.woff2': 'dataurl', '.ttf': 'dataurl' },
    plugins: [vuePlugin],
  });
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const at = args.indexOf('--outdir');
  const outdir = at >= 0 ? path.resolve(args[at + 1]) : path.join(here, 'dist');
  const admin = args.indexOf('--admin-url');
  const options = { outdir, dev: args.includes('--dev') };
  if (admin >= 0) options.adminURL = args[admin + 1];
  try {
    await buildPage(options);
  } catch (e) {
    process.exit(1);
  }
}
