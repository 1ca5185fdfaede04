// TeX in, SVG text out, with no browser: MathJax's lite DOM adaptor. The
// host calls toviraTypeset(tex, display) and gets the SVG of the formula;
// a TeX error is thrown with MathJax's message.
import {mathjax} from 'mathjax-full/js/mathjax.js';
import {TeX} from 'mathjax-full/js/input/tex.js';
import {SVG} from 'mathjax-full/js/output/svg.js';
import {liteAdaptor} from 'mathjax-full/js/adaptors/liteAdaptor.js';
import {RegisterHTMLHandler} from 'mathjax-full/js/handlers/html.js';
import {AllPackages} from 'mathjax-full/js/input/tex/AllPackages.js';

const adaptor = liteAdaptor();
RegisterHTMLHandler(adaptor);

// Errors are thrown instead of drawn in red, so the host can show the
// formula's source in their place; an unknown command is such an error too
// (no "noundefined" package).
const tex = new TeX({
  packages: AllPackages.filter((name) => name !== 'bussproofs' && name !== 'noundefined'),
  formatError(jax, err) { throw err; },
});
const svg = new SVG({fontCache: 'none'});
const html = mathjax.document('', {InputJax: tex, OutputJax: svg});

// MathJax's TeX errors are not Error objects; the host reads a message.
globalThis.toviraTypeset = function (source, display) {
  try {
    const node = html.convert(source, {display: !!display});
    return adaptor.innerHTML(node);
  } catch (err) {
    throw new Error(err && err.message ? err.message : String(err));
  }
};
