#!/usr/bin/env bash
# Side by side with the JavaScript libraries that users know, on the same input in one run,
# alternating: OpenAPI load with references resolved (the corpus' largest document) against
# @apidevtools/swagger-parser's dereference(), and scenario parsing (the 5,000 generated files
# of corvinth_bench) against @cucumber/gherkin on Gherkin text of the same size and step count,
# and payload checks (the 10,000 payloads of contract_bench, with their schemas written out as
# JSON Schema by payloads_export) against validators compiled by ajv, with the payloads on which
# the two verdicts differ counted and listed by cause (bench/ajv_check.js). Installs the peers with npm into a temporary folder. Prints each side's best time and the
# ratio (peer time / our time: above 1 means ours is faster). A benchmark, not a test.
#
# Usage: bench/peers_bench.sh [rounds]   (default 2)
set -euo pipefail

cd "$(dirname "$0")/.."
rounds=${1:-2}
for tool in node npm python3; do
  command -v "$tool" >/dev/null || { echo "peers_bench: $tool is missing (scripts/setup)" >&2; exit 1; }
done

# The shared documents lie next to the repository (for a worktree, next to its main checkout).
corpus=${MORLISK_CORPUS:-$(realpath -m "$(git rev-parse --path-format=absolute --git-common-dir)/../../shared/corpus")}
[ -d "$corpus/openapi" ] || { echo "peers_bench: no shared documents at $corpus; set MORLISK_CORPUS" >&2; exit 1; }
doc="$corpus/openapi/openai/openapi.yaml"

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORLISK_BENCH=ON \
  -DMORLISK_CORPUS_DIR="$corpus" >/dev/null
cmake --build build/bench --target contract_bench corvinth_bench payloads_export >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm install --no-audit --no-fund --silent \
  @apidevtools/swagger-parser @cucumber/gherkin @cucumber/messages ajv >/dev/null)
cp bench/ajv_check.js "$work/"
mkdir "$work/payloads"

cat > "$work/openapi.js" <<'JS'
// Best of several warm dereference() runs of one document, in ms.
const SwaggerParser = require("@apidevtools/swagger-parser");
(async () => {
  const path = process.argv[2];
  for (let i = 0; i < 3; i++) await SwaggerParser.dereference(path);
  let best = Infinity;
  for (let i = 0; i < 5; i++) {
    const t = process.hrtime.bigint();
    await SwaggerParser.dereference(path);
    best = Math.min(best, Number(process.hrtime.bigint() - t) / 1e6);
  }
  console.log(best.toFixed(3));
})();
JS

cat > "$work/gherkin.js" <<'JS'
// Parses FILES Gherkin documents of ten steps each, padded to BYTES in all, and prints the
// best MB/s of several warm passes and the step count.
const { AstBuilder, GherkinClassicTokenMatcher, Parser } = require("@cucumber/gherkin");
const { IdGenerator } = require("@cucumber/messages");
const [files, bytes] = process.argv.slice(2).map(Number);
const texts = [];
for (let n = 0; n < files; n++) {
  let s = `@flow_${n % 50} @timeout_30s\nFeature: flow ${n % 50}\n\n`;
  s += `  Background:\n    Given the users service answers GET /users/1 with 200 and {"id": 1}\n\n`;
  s += `  Scenario: order ${n} is placed\n`;
  s += `    Given the db executes "DELETE FROM orders WHERE id = ${n}"\n`;
  s += `    When the orders service gets POST /orders with\n      """\n      {\n        "item": "book-${n}",\n        "qty": ${n % 7 + 1},\n        "price": 12.50\n      }\n      """\n`;
  s += `    Then the orders service responds 201 with {"id": "$id"}\n`;
  s += `    Then orders sends to order.created the message {"id": "$id"}\n\n`;
  s += `  @depends\n  Scenario: order ${n} is paid\n`;
  s += `    When payment.requested receives headers {"trace": "t-${n}"} and {"order": ${n}}\n`;
  s += `    Then pay calls POST /charges on bank exactly 1 times with {"order": ${n}}\n`;
  s += `    Then db query "SELECT state FROM orders WHERE id = ${n}" gives [{"state": "paid"}]\n`;
  s += `    Then the cache key "order:${n}" expires in 1h with "paid"\n`;
  s += `    Then the pay metric charges_total{status="ok"} increases by 1\n`;
  texts.push(s);
}
// Same size as ours: a comment line at the end of each file takes up the difference.
let have = texts.reduce((a, t) => a + Buffer.byteLength(t), 0);
const per = Math.floor((bytes - have) / files);
if (per > 2) for (let n = 0; n < files; n++) texts[n] += "#" + "x".repeat(per - 2) + "\n";
have = texts.reduce((a, t) => a + Buffer.byteLength(t), 0);
const parser = new Parser(new AstBuilder(IdGenerator.incrementing()), new GherkinClassicTokenMatcher());
let steps = 0;
const pass = () => {
  steps = 0;
  for (const t of texts) {
    const doc = parser.parse(t);
    for (const child of doc.feature.children) {
      const part = child.background || child.scenario;
      if (part) steps += part.steps.length;
    }
  }
};
for (let i = 0; i < 3; i++) pass();
let best = Infinity;
for (let i = 0; i < 5; i++) {
  const t = process.hrtime.bigint();
  pass();
  best = Math.min(best, Number(process.hrtime.bigint() - t) / 1e9);
}
console.log(`${(have / 1e6 / best).toFixed(2)} ${steps} ${have}`);
JS

# Our side takes the best of several repetitions, as the peers' side takes the best of several
# warm passes: the same statistic on both sides, so that a busy moment of the machine weighs on
# neither alone.
ours_openapi() {  # best mean of five loads, of five repetitions, in ms
  build/bench/bench/contract_bench --benchmark_filter='^BM_LoadOpenAI/' --benchmark_repetitions=5 \
      --benchmark_format=json |
    python3 -c 'import json,sys; b=[x for x in json.load(sys.stdin)["benchmarks"] if x["run_type"]=="iteration"]; print("%.3f" % min(x["real_time"] for x in b))'
}
ours_parse() {  # MB/s steps bytes, the best of three repetitions of three seconds each
  build/bench/bench/corvinth_bench --benchmark_filter='^BM_Parse/' --benchmark_repetitions=3 \
      --benchmark_format=json |
    python3 -c 'import json,sys; b=[x for x in json.load(sys.stdin)["benchmarks"] if x["run_type"]=="iteration"]; x=max(b, key=lambda x: x["bytes_per_second"]); print("%.2f %d %d" % (x["bytes_per_second"]/1e6, x["steps"], x["bytes"]))'
}

best_ours_o=""; best_peer_o=""; best_ours_p=""; best_peer_p=""; best_ours_c=""; best_peer_c=""
for ((r = 1; r <= rounds; r++)); do
  o=$(ours_openapi); p=$(node "$work/openapi.js" "$doc")
  echo "round $r: OpenAPI load: ours $o ms, dereference() $p ms"
  best_ours_o=$(python3 -c 'import sys; a=[float(x) for x in sys.argv[1:] if x]; print(min(a))' $o $best_ours_o)
  best_peer_o=$(python3 -c 'import sys; a=[float(x) for x in sys.argv[1:] if x]; print(min(a))' $p $best_peer_o)
  read -r omb steps bytes <<<"$(ours_parse)"
  read -r pmb psteps pbytes <<<"$(node "$work/gherkin.js" 5000 "$bytes")"
  echo "round $r: parsing: ours $omb MB/s ($steps steps, $bytes bytes), @cucumber/gherkin $pmb MB/s ($psteps steps, $pbytes bytes)"
  best_ours_p=$(python3 -c 'import sys; print(max(float(x) for x in sys.argv[1:] if x))' $omb $best_ours_p)
  best_peer_p=$(python3 -c 'import sys; print(max(float(x) for x in sys.argv[1:] if x))' $pmb $best_peer_p)
  read -r oms orate orefused <<<"$(build/bench/bench/payloads_export "$work/payloads")"
  node "$work/ajv_check.js" "$work/payloads" >"$work/ajv.out"
  read -r pms prate prefused disagree <"$work/ajv.out"
  echo "round $r: payload checks: ours $orate/s ($orefused of 10000 refused), ajv $prate/s ($prefused refused); $disagree disagree"
  best_ours_c=$(python3 -c 'import sys; print(max(float(x) for x in sys.argv[1:] if x))' $orate $best_ours_c)
  best_peer_c=$(python3 -c 'import sys; print(max(float(x) for x in sys.argv[1:] if x))' $prate $best_peer_c)
done
python3 - "$best_ours_o" "$best_peer_o" "$best_ours_p" "$best_peer_p" "$best_ours_c" "$best_peer_c" <<'PY'
import sys
oo, po, op, pp, oc, pc = map(float, sys.argv[1:])
print("OpenAPI load (%s): ours %.1f ms, dereference() %.1f ms: ratio %.2f (target 1.5)" % ("largest corpus document", oo, po, po / oo))
print("parsing: ours %.1f MB/s, @cucumber/gherkin %.1f MB/s: ratio %.2f (target 1.5)" % (op, pp, op / pp))
print("payload checks: ours %.0fk/s, ajv %.0fk/s: ratio %.2f (target 1.0)" % (oc / 1e3, pc / 1e3, oc / pc))
PY
echo "payloads on which the verdicts differ, by cause (last round):"
tail -n +2 "$work/ajv.out"
