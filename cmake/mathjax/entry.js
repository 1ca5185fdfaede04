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
// formula's source in their place.
const tex = new TeX({
  packages: AllPackages.filter((name) => name !== 'bussproofs'),
  formatError(jax, err) { throw err; },
});
const svg = new SVG({fontCache: 'none'});
const html = mathjax.document('', {InputJax: tex, OutputJax: svg});

globalThis.toviraTypeset = function (source, display) {
  const node = html.convert(source, {display: !!display});
  return adaptor.innerHTML(node);
};
