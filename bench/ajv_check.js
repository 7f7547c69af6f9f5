// Compiles the exported contract schemas with ajv, checks the exported payloads with the
// compiled validators (best of several warm passes) and compares the verdicts with ours.
// Prints "<best ms> <payloads per second> <refused> <disagreements>", then one line per cause.
//
// A cause is found by reading the schemas again with one of our rules after another, each on
// top of the last, until ajv agrees with our verdict on the payload:
//   allOf: the entries' properties, required, type and additionalProperties combined into one
//          object (an entry that the contract leaves open by default stays so);
//   oneOf: a value matches when any variant matches (none need be the only one);
//   oneOf/anyOf siblings: a schema with variants is only its variants.
// A payload on which none of them brings agreement is listed under "other" with ajv's keyword.
const fs = require("fs");
const Ajv = require("ajv");
const dir = process.argv[2];
const passes = Number(process.argv[3] || 5);
const read = (f) => JSON.parse(fs.readFileSync(`${dir}/${f}`, "utf8"));
const schemas = read("schemas.json");
const payloads = read("payloads.json");
const ours = read("ours.json");

const compile = (root) => {
  const ajv = new Ajv({ strict: false });
  ajv.addSchema(root);
  const cache = new Map();
  return payloads.map((p) => {
    if (!cache.has(p.schema)) cache.set(p.schema, ajv.getSchema(`contract#/definitions/${p.schema}`));
    return cache.get(p.schema);
  });
};
const work = compile(schemas);
const pass = () => {
  let refused = 0;
  for (let i = 0; i < work.length; i++) if (!work[i](payloads[i].value)) refused++;
  return refused;
};
for (let i = 0; i < 3; i++) pass();
let best = Infinity;
let refused = 0;
for (let i = 0; i < passes; i++) {
  const t = process.hrtime.bigint();
  refused = pass();
  best = Math.min(best, Number(process.hrtime.bigint() - t) / 1e6);
}

const refName = (r) => (r && r.$ref ? r.$ref.split("/").pop() : null);
function mergeAllOf(defs) {
  const out = {};
  const merging = new Set();
  const merge = (name) => {
    if (out[name]) return out[name];
    const s = defs[name];
    const m = { ...s, properties: { ...(s.properties || {}) }, required: [...(s.required || [])] };
    const own = s["x-closed"] ? undefined : s.additionalProperties;
    delete m.allOf;
    delete m.additionalProperties;
    if (own !== undefined) m.additionalProperties = own;
    merging.add(name);
    for (const entry of s.allOf) {
      const en = refName(entry);
      if (!en) continue;
      let src = defs[en];
      if (src.allOf) {
        if (merging.has(en)) continue;
        src = merge(en);
      }
      Object.assign(m.properties, src.properties || {});
      m.required.push(...(src.required || []));
      if (!m.type && src.type) m.type = src.type;
      if (src.additionalProperties !== undefined && !src["x-closed"]) m.additionalProperties = src.additionalProperties;
    }
    merging.delete(name);
    if (Object.keys(m.properties).length === 0) delete m.properties;
    m.required = [...new Set(m.required)];
    if (m.required.length === 0) delete m.required;
    if (m.additionalProperties === undefined && m.properties) m.additionalProperties = false;
    out[name] = m;
    return m;
  };
  const result = {};
  for (const name of Object.keys(defs)) result[name] = defs[name].allOf ? merge(name) : defs[name];
  return result;
}
const anyOfOnly = (defs, dropSiblings) => {
  const result = {};
  for (const [name, s] of Object.entries(defs)) {
    if (!s.oneOf && !s.anyOf) { result[name] = s; continue; }
    const variants = [...(s.oneOf || []), ...(s.anyOf || [])];
    const m = dropSiblings ? {} : { ...s };
    delete m.oneOf;
    m.anyOf = variants;
    result[name] = m;
  }
  return result;
};
const d1 = mergeAllOf(schemas.definitions);
const steps = [
  ["allOf", d1],
  ["oneOf", anyOfOnly(d1, false)],
  ["oneOf/anyOf siblings", anyOfOnly(d1, true)],
].map(([name, defs]) => [name, compile({ $id: "contract", definitions: defs })]);

const causes = new Map();
let disagree = 0;
work.forEach((validate, i) => {
  const value = payloads[i].value;
  const ok = validate(value);
  if (ok === ours[i].ok) return;
  disagree++;
  const side = ok ? "ours refuses" : "ajv refuses";
  let key = null;
  for (const [name, vs] of steps) {
    if (vs[i](value) === ours[i].ok) { key = name; break; }
  }
  let why = ok ? ours[i].first : "";
  if (!ok) {
    const e = validate.errors[validate.errors.length - 1];
    why = `${e.instancePath || "/"}: ${e.keyword} ${e.message} ${JSON.stringify(e.params)}`;
  }
  if (key === null) key = `other (${ok ? "ours" : validate.errors[validate.errors.length - 1].keyword})`;
  key = `${key}, ${side}`;
  if (!causes.has(key)) causes.set(key, { n: 0, first: i, why });
  causes.get(key).n++;
});
console.log(`${best.toFixed(3)} ${Math.round(work.length / (best / 1000))} ${refused} ${disagree}`);
for (const [k, c] of [...causes].sort((a, b) => b[1].n - a[1].n)) {
  console.log(`cause ${k}: ${c.n} (first: payload ${c.first}, schema ${payloads[c.first].schema}: ${c.why.slice(0, 160)})`);
}
