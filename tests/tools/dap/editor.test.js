// What a Java developer's editor asks of the DAP server beyond the first
// session: exceptions with their stack and filters, sources, editing
// values, completions, restarting frames, choosing the call to step into,
// hot code replace, data breakpoints, collections shown as their elements,
// previews, the client's terminal, cancel and progress.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const cp = require('node:child_process');
const { DebugClient } = require('@vscode/debugadapter-testsupport');

const DREMDAP = process.env.DREMDAP;
const TOOLS_SOURCES = process.env.TOOLS_SOURCES;
const EDITOR_CLASSES = process.env.EDITOR_CLASSES;
const HOTSWAP_CLASSES = process.env.HOTSWAP_CLASSES;
const ORDERS = path.join(TOOLS_SOURCES, 'editor', 'Orders.java');
const VALUES = path.join(TOOLS_SOURCES, 'Values.java');
const SWAP = path.join(TOOLS_SOURCES, 'hotswap', 'v1', 'Swap.java');
const TIMEOUT = 60000;

function line(marker, file = ORDERS) {
    const lines = fs.readFileSync(file, 'utf8').split('\n');
    const i = lines.findIndex((l) => l.includes('// @' + marker));
    assert.ok(i >= 0, 'no @' + marker);
    return i + 1;
}

function client() {
    const dc = new DebugClient(DREMDAP, '--stdio', 'java');
    dc.defaultTimeout = TIMEOUT;
    return dc;
}

const orders = (more = {}) => ({ mainClass: 'editor.Orders', classPaths: [EDITOR_CLASSES], sourcePaths: [TOOLS_SOURCES], ...more });

// Initialize, launch, breakpoints, configuration done: the first stopped
// event, or null when the program ended without one.
async function launchToFirstStop(dc, launch, breakpoints, { init = {}, before } = {}) {
    const initialized = dc.waitForEvent('initialized');
    const capabilities = (await dc.initializeRequest({ adapterID: 'java', ...init })).body;
    await dc.launchRequest(launch);
    await initialized;
    for (const [file, list] of breakpoints) await dc.setBreakpointsRequest({ source: { path: file }, breakpoints: list });
    if (before) await before(dc);
    const first = Promise.race([dc.waitForEvent('stopped'), dc.waitForEvent('terminated').then(() => null)]);
    await dc.configurationDoneRequest();
    const stop = await first;
    return stop && Object.assign(stop, { capabilities });
}

// A session that stops first at the marker of Orders; the test's body gets
// the client, the thread and the top frame, and the session is ended after.
async function atOrders(marker, body, launch = {}) {
    const dc = client();
    await dc.start();
    try {
        const stop = await launchToFirstStop(dc, orders(launch), [[ORDERS, [{ line: line(marker) }]]]);
        assert.ok(stop, 'the program ended before ' + marker);
        const threadId = stop.body.threadId;
        const top = (await dc.stackTraceRequest({ threadId })).body.stackFrames[0];
        assert.strictEqual(top.line, line(marker));
        await body(dc, threadId, top);
    } finally {
        await dc.terminateRequest().catch(() => {});
        await dc.stop();
    }
}

async function localsOf(dc, frameId) {
    const scopes = await dc.scopesRequest({ frameId });
    return (await dc.variablesRequest({ variablesReference: scopes.body.scopes[0].variablesReference })).body.variables;
}

// Resolves with the first output event of the category whose text matches,
// whatever else is printed before it.
function outputMatching(dc, category, pattern) {
    return new Promise((resolve) => {
        const seen = (e) => {
            if (e.body.category === category && pattern.test(e.body.output)) {
                dc.removeListener('output', seen);
                resolve(e.body.output);
            }
        };
        dc.on('output', seen);
    });
}

function failureOf(promise) {
    return promise.then((r) => assert.fail('answered ' + JSON.stringify(r.body)), (e) => String(e.message));
}

test('initialize advertises what the server does, and no terminateThreads', { timeout: TIMEOUT }, async () => {
    const dc = client();
    await dc.start();
    try {
        const c = (await dc.initializeRequest()).body;
        for (const name of ['supportsExceptionInfoRequest', 'supportsExceptionFilterOptions', 'supportsLoadedSourcesRequest',
            'supportsBreakpointLocationsRequest', 'supportsModulesRequest', 'supportsSetExpression', 'supportsCompletionsRequest',
            'supportsRestartFrame', 'supportsStepInTargetsRequest', 'supportsDataBreakpoints', 'supportsCancelRequest',
            'supportsHotCodeReplace']) {
            assert.strictEqual(c[name], true, name);
        }
        assert.notStrictEqual(c.supportsTerminateThreadsRequest, true);
        assert.ok(c.exceptionBreakpointFilters.every((f) => f.supportsCondition), JSON.stringify(c.exceptionBreakpointFilters));
    } finally {
        await dc.stop();
    }
});

test('exception filters with class patterns; exceptionInfo with message, stack, cause and break mode; $exception among the variables', { timeout: 4 * TIMEOUT }, async () => {
    const cases = [
        // A simple name means the class in any package; only it stops.
        { condition: 'IllegalStateException', type: 'java.lang.IllegalStateException', message: 'empty', at: 'notEmpty', cause: undefined },
        // A class stops for its subclasses too; ! leaves one out.
        { condition: 'java.lang.RuntimeException, !java.lang.IllegalStateException', type: 'java.lang.IllegalArgumentException',
            message: 'not positive: -21', at: 'positive', cause: 'sign' },
    ];
    for (const c of cases) {
        const dc = client();
        await dc.start();
        try {
            const exited = dc.waitForEvent('exited', 3 * TIMEOUT);
            const stop = await launchToFirstStop(dc, orders(), [], {
                before: (d) => d.setExceptionBreakpointsRequest({ filters: [], filterOptions: [{ filterId: 'caught', condition: c.condition }] }),
            });
            assert.ok(stop, c.condition);
            assert.strictEqual(stop.body.reason, 'exception', c.condition);
            const threadId = stop.body.threadId;
            const info = (await dc.exceptionInfoRequest({ threadId })).body;
            assert.strictEqual(info.exceptionId, c.type, c.condition);
            assert.strictEqual(info.breakMode, 'always', c.condition);
            assert.strictEqual(info.details.message, c.message, c.condition);
            assert.strictEqual(info.details.fullTypeName, c.type);
            assert.match(info.details.stackTrace, new RegExp('^\\tat editor\\.Check\\.' + c.at + '\\(Orders\\.java:\\d+\\)\\n\\tat editor\\.Orders\\.main\\(Orders\\.java:\\d+\\)'), c.condition);
            assert.strictEqual(info.details.innerException && info.details.innerException[0].message, c.cause, c.condition);
            assert.match(info.description, /to be caught at editor\.Orders\.main\(Orders\.java:\d+\)/);

            const top = (await dc.stackTraceRequest({ threadId })).body.stackFrames[0];
            const thrown = (await localsOf(dc, top.id)).find((v) => v.name === '$exception');
            assert.ok(thrown, c.condition);
            assert.strictEqual(thrown.type, c.type);
            const message = (await dc.evaluateRequest({ expression: '$exception', frameId: top.id })).body;
            assert.strictEqual(message.type, c.type);
            // Once the program goes on, the filter lets nothing else stop it.
            const again = Promise.race([dc.waitForEvent('stopped').then((e) => e.body), exited.then(() => null)]);
            await dc.continueRequest({ threadId });
            assert.strictEqual(await again, null, c.condition);
        } finally {
            await dc.stop();
        }
    }
});

test('collections and maps as their elements and entries with their raw fields, toString previews, and the setting that turns them off', { timeout: 4 * TIMEOUT }, async () => {
    await atOrders('inspect', async (dc, threadId, top) => {
        const locals = await localsOf(dc, top.id);
        const get = (name) => locals.find((v) => v.name === name);
        assert.match(get('names').value, /^java\.util\.ArrayList \(id=\d+\) size=3$/);
        assert.strictEqual(get('names').indexedVariables, 3);
        assert.match(get('item').value, /^editor\.Item \(id=\d+\) "pear at 7"$/);
        // No toString of its own: nothing to add to the type and id.
        assert.match(get('ledger').value, /^editor\.Ledger \(id=\d+\)$/);

        const cases = [
            { name: 'names', want: [/^"ada"$/, /^"bob"$/, /^"cy"$/] },
            { name: 'sizes', want: [/ 1$/, / 2$/, / 3$/] },
            { name: 'stock', want: [/^"apple" -> .* 3$/, /^"kiwi" -> .* 5$/] },
        ];
        for (const c of cases) {
            const v = get(c.name);
            const indexed = (await dc.variablesRequest({ variablesReference: v.variablesReference, filter: 'indexed', start: 0, count: c.want.length })).body.variables;
            assert.strictEqual(indexed.length, c.want.length, c.name);
            indexed.forEach((e, i) => assert.match(e.value, c.want[i], c.name + ' ' + JSON.stringify(e)));
            const all = (await dc.variablesRequest({ variablesReference: v.variablesReference })).body.variables;
            const raw = all.find((e) => e.name === '(raw)');
            assert.ok(raw, c.name);
            const fields = (await dc.variablesRequest({ variablesReference: raw.variablesReference })).body.variables.map((f) => f.name);
            assert.ok(fields.includes(c.name === 'stock' ? 'head' : c.name === 'sizes' ? 'm' : 'elementData'), c.name + ': ' + fields);
        }
        // An entry has its key and value one level down.
        const stock = get('stock');
        const entry = (await dc.variablesRequest({ variablesReference: stock.variablesReference, filter: 'indexed', start: 1, count: 1 })).body.variables[0];
        const kv = (await dc.variablesRequest({ variablesReference: entry.variablesReference })).body.variables;
        assert.deepStrictEqual(kv.map((x) => x.name), ['key', 'value']);
        assert.strictEqual(kv[0].value, '"kiwi"');
    });
    await atOrders('inspect', async (dc, threadId, top) => {
        const locals = await localsOf(dc, top.id);
        assert.match(locals.find((v) => v.name === 'item').value, /^editor\.Item \(id=\d+\)$/);
        const names = locals.find((v) => v.name === 'names');
        assert.match(names.value, /^java\.util\.ArrayList \(id=\d+\)$/);
        const fields = (await dc.variablesRequest({ variablesReference: names.variablesReference })).body.variables.map((f) => f.name);
        assert.ok(fields.includes('elementData'), String(fields));
    }, { showToString: false, showLogicalStructure: false });
});

test('setExpression on an array element, a field and a local; completions of locals, fields and methods', { timeout: 4 * TIMEOUT }, async () => {
    await atOrders('inspect', async (dc, threadId, top) => {
        for (const [expression, value, want] of [['counts[1]', '20', '20'], ['ledger.sum', '5', '5'], ['bonus', 'bonus + 41', '42']]) {
            const set = (await dc.customRequest('setExpression', { expression, value, frameId: top.id })).body;
            assert.strictEqual(set.value, want, expression);
            assert.strictEqual((await dc.evaluateRequest({ expression, frameId: top.id })).body.result, want, expression);
        }
        assert.match(await failureOf(dc.customRequest('setExpression', { expression: 'nothing', value: '1', frameId: top.id })), /nothing/);

        for (const [text, want] of [['led', 'ledger'], ['ledger.a', 'add'], ['item.na', 'name'], ['bo', 'bonus']]) {
            const targets = (await dc.customRequest('completions', { text, column: text.length + 1, frameId: top.id })).body.targets;
            const t = targets.find((x) => x.label === want);
            assert.ok(t, text + ': ' + JSON.stringify(targets));
            // It replaces the word being written.
            const word = text.split('.').pop();
            assert.deepStrictEqual([t.start, t.length], [text.length - word.length, word.length], text);
        }
        const dc2 = (await dc.customRequest('completions', { text: 'ledger.zz', column: 10, frameId: top.id })).body.targets;
        assert.deepStrictEqual(dc2, []);
        // The program goes on with what was set.
        const out = outputMatching(dc, 'stdout', /^Orders: 323 36 2 20 42\n$/);
        await dc.continueRequest({ threadId });
        await out;
    });
});

test('data breakpoints on a field, for writes and for reads; what cannot be watched says so', { timeout: 4 * TIMEOUT }, async () => {
    for (const [accessType, detail] of [['write', /editor\.Ledger\.count is about to change from 0 to 1/], ['read', /editor\.Ledger\.count is read \(value 0\)/]]) {
        await atOrders('inspect', async (dc, threadId, top) => {
            const scopes = await dc.scopesRequest({ frameId: top.id });
            const localsRef = scopes.body.scopes[0].variablesReference;
            const ledger = (await dc.variablesRequest({ variablesReference: localsRef })).body.variables.find((v) => v.name === 'ledger');
            const info = (await dc.dataBreakpointInfoRequest({ variablesReference: ledger.variablesReference, name: 'count' })).body;
            assert.strictEqual(info.dataId, 'editor.Ledger#count');
            assert.deepStrictEqual(info.accessTypes, ['read', 'write', 'readWrite']);
            const none = (await dc.dataBreakpointInfoRequest({ variablesReference: localsRef, name: 'bonus' })).body;
            assert.strictEqual(none.dataId, null);
            assert.match(none.description, /only fields/);

            const set = (await dc.setDataBreakpointsRequest({ breakpoints: [{ dataId: info.dataId, accessType }] })).body.breakpoints;
            assert.strictEqual(set[0].verified, true, JSON.stringify(set));
            const stopped = dc.waitForEvent('stopped');
            await dc.continueRequest({ threadId });
            const hit = (await stopped).body;
            assert.strictEqual(hit.reason, 'data breakpoint');
            assert.match(hit.text, detail);
            assert.deepStrictEqual(hit.hitBreakpointIds, [set[0].id]);
            const at = (await dc.stackTraceRequest({ threadId })).body.stackFrames[0];
            assert.deepStrictEqual([at.name, at.line], ['editor.Ledger.add', line('add')]);
        });
    }
});

test('restartFrame pops the frame and enters it again at its first line; the first frame cannot be restarted', { timeout: 4 * TIMEOUT }, async () => {
    await atOrders('add', async (dc, threadId, top) => {
        const frames = (await dc.stackTraceRequest({ threadId })).body.stackFrames;
        assert.strictEqual(frames[0].canRestart, true);
        assert.strictEqual(frames[frames.length - 1].canRestart, false);
        const stepped = dc.waitForEvent('stopped');
        await dc.nextRequest({ threadId });
        await stepped;
        const after = (await dc.stackTraceRequest({ threadId })).body.stackFrames[0];
        assert.strictEqual(after.line, line('add') + 1);
        const stopped = dc.waitForEvent('stopped');
        await dc.restartFrameRequest({ frameId: after.id });
        assert.strictEqual((await stopped).body.reason, 'step');
        const again = (await dc.stackTraceRequest({ threadId })).body.stackFrames;
        assert.deepStrictEqual([again[0].name, again[0].line, again.length], ['editor.Ledger.add', line('add'), frames.length]);
        // What the frame did before it was popped stays done; its argument is passed again.
        for (const [expression, want] of [['this.count', '1'], ['amount', '7']])
            assert.strictEqual((await dc.evaluateRequest({ expression, frameId: again[0].id })).body.result, want, expression);
        const last = again[again.length - 1];
        assert.match(await failureOf(dc.restartFrameRequest({ frameId: last.id })), /first frame/);
    });
});

test('stepInTargets lists the calls of the line, and a step into enters the one chosen', { timeout: 4 * TIMEOUT }, async () => {
    for (const [label, frame, at] of [['editor.Ledger.add(int)', 'editor.Ledger.add', 'add'], ['editor.Orders.twice(int)', 'editor.Orders.twice', 'twice']]) {
        await atOrders('calls', async (dc, threadId, top) => {
            const targets = (await dc.stepInTargetsRequest({ frameId: top.id })).body.targets;
            assert.deepStrictEqual(targets.map((t) => t.label), ['editor.Orders.twice(int)', 'editor.Ledger.add(int)']);
            const stopped = dc.waitForEvent('stopped');
            await dc.stepInRequest({ threadId, targetId: targets.find((t) => t.label === label).id });
            assert.strictEqual((await stopped).body.reason, 'step');
            const now = (await dc.stackTraceRequest({ threadId })).body.stackFrames[0];
            assert.deepStrictEqual([now.name, now.line], [frame, line(at)], label);
        });
    }
});

test('loadedSources with progress, breakpointLocations, modules, and a source that is not on the source path', { timeout: 4 * TIMEOUT }, async () => {
    const dc = client();
    await dc.start();
    try {
        const progress = [];
        for (const kind of ['progressStart', 'progressUpdate', 'progressEnd']) dc.on(kind, (e) => progress.push(kind));
        const stop = await launchToFirstStop(dc, orders(), [[ORDERS, [{ line: line('inspect') }]]], { init: { supportsProgressReporting: true } });
        assert.ok(stop);
        const threadId = stop.body.threadId;
        const sources = (await dc.customRequest('loadedSources', {})).body.sources;
        assert.ok(sources.some((s) => s.path === ORDERS), JSON.stringify(sources));
        assert.ok(sources.every((s) => s.path && fs.existsSync(s.path)));
        assert.strictEqual(progress[0], 'progressStart');
        assert.strictEqual(progress[progress.length - 1], 'progressEnd');

        const inspect = line('inspect');
        const at = (await dc.customRequest('breakpointLocations', { source: { path: ORDERS }, line: inspect - 3, endLine: inspect + 1 })).body.breakpoints;
        assert.deepStrictEqual(at.map((b) => b.line), [inspect - 3, inspect - 2, inspect - 1, inspect, inspect + 1]);
        const comment = (await dc.customRequest('breakpointLocations', { source: { path: ORDERS }, line: 10, endLine: 12 })).body.breakpoints;
        assert.deepStrictEqual(comment, []);

        const modules = (await dc.customRequest('modules', {})).body;
        assert.ok(modules.modules.some((m) => m.name === 'java.base'), JSON.stringify(modules));
        assert.strictEqual(modules.totalModules, modules.modules.length);

        const file = (await dc.customRequest('source', { source: { path: ORDERS }, sourceReference: 0 })).body;
        assert.strictEqual(file.content, fs.readFileSync(ORDERS, 'utf8'));
        // A frame in a class whose source is not on the source path: named, with a reference that says so.
        await dc.setFunctionBreakpointsRequest({ breakpoints: [{ name: 'java.util.ArrayList.size' }] });
        const inJdk = dc.waitForEvent('stopped');
        await dc.continueRequest({ threadId });
        const t = (await inJdk).body.threadId;
        const frame = (await dc.stackTraceRequest({ threadId: t })).body.stackFrames[0];
        assert.strictEqual(frame.name, 'java.util.ArrayList.size');
        assert.strictEqual(frame.source.name, 'ArrayList.java');
        assert.ok(frame.source.sourceReference > 0, JSON.stringify(frame));
        const missing = await failureOf(dc.sourceRequest({ source: frame.source, sourceReference: frame.source.sourceReference }));
        assert.match(missing, /no source of java\.util\.ArrayList \(ArrayList\.java\) on the source path/);
        await dc.terminateRequest();
    } finally {
        await dc.stop();
    }
});

test('hot code replace: a changed class replaced, its running frame marked, its breakpoint kept; a change of shape refused', { timeout: 4 * TIMEOUT }, async () => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'dremdap-hcr-'));
    const put = (version) => fs.copyFileSync(path.join(HOTSWAP_CLASSES, version, 'Swap.class'), path.join(folder, 'Swap.class'));
    put('v1');
    const dc = client();
    await dc.start();
    try {
        const said = [];
        dc.on('output', (e) => { if (e.body.category === 'stdout') said.push(e.body.output.trim()); });
        const exited = dc.waitForEvent('exited', 3 * TIMEOUT);
        const stop = await launchToFirstStop(dc, { mainClass: 'Swap', classPaths: [folder], sourcePaths: [path.dirname(SWAP)] },
            [[SWAP, [{ line: line('word', SWAP) }]]]);
        assert.ok(stop);
        const threadId = stop.body.threadId;
        // Nothing changed yet.
        assert.deepStrictEqual((await dc.customRequest('redefineClasses', {})).body.changedClasses, []);
        put('v2');
        const done = (await dc.customRequest('redefineClasses', {})).body;
        assert.deepStrictEqual(done.changedClasses, ['Swap']);
        assert.deepStrictEqual(done.refused, []);
        assert.ok(done.obsoleteFrames.some((f) => f.frameIndex === 0), JSON.stringify(done));
        const top = (await dc.stackTraceRequest({ threadId })).body.stackFrames[0];
        assert.match(top.name, /\[obsolete code\]$/);
        // The frame that ran the old code finishes in it; the next call runs the new, and stops at the same breakpoint.
        const second = dc.waitForEvent('stopped');
        await dc.continueRequest({ threadId });
        assert.strictEqual((await second).body.reason, 'breakpoint');
        const now = (await dc.stackTraceRequest({ threadId })).body.stackFrames[0];
        assert.deepStrictEqual([now.name, now.line], ['Swap.word', line('word', SWAP)]);
        put('v3');
        const refused = (await dc.customRequest('redefineClasses', {})).body;
        assert.deepStrictEqual(refused.changedClasses, []);
        assert.strictEqual(refused.refused.length, 1, JSON.stringify(refused));
        assert.strictEqual(refused.refused[0].className, 'Swap');
        assert.match(refused.refused[0].reason, /\S/);
        await dc.continueRequest({ threadId });
        assert.strictEqual((await exited).body.exitCode, 0);
        assert.deepStrictEqual(said.filter((s) => s.startsWith('Swap:')), ['Swap: old', 'Swap: new']);
    } finally {
        await dc.stop();
        fs.rmSync(folder, { recursive: true, force: true });
    }
});

test('runInTerminal: the client starts the program, whose standard input works, and no exit status is made up', { timeout: 4 * TIMEOUT }, async () => {
    const dc = client();
    await dc.start();
    let program;
    try {
        let started;
        const inTerminal = new Promise((resolve) => { started = resolve; });
        // The client library leaves requests from the adapter unanswered: this test answers runInTerminal.
        const dispatch = dc.dispatch.bind(dc);
        dc.dispatch = (body) => {
            const m = JSON.parse(body);
            if (m.type !== 'request') return dispatch(body);
            assert.strictEqual(m.command, 'runInTerminal');
            assert.strictEqual(m.arguments.kind, 'integrated');
            program = cp.spawn(m.arguments.args[0], m.arguments.args.slice(1), { cwd: m.arguments.cwd, stdio: ['pipe', 'pipe', 'inherit'] });
            let out = '';
            program.stdout.on('data', (d) => { out += d; });
            program.on('exit', () => started(out));
            const answer = JSON.stringify({ type: 'response', seq: 0, request_seq: m.seq, command: m.command, success: true, body: { processId: program.pid } });
            dc.outputStream.write(`Content-Length: ${Buffer.byteLength(answer)}\r\n\r\n${answer}`);
        };
        let exitedSeen = false;
        dc.on('exited', () => { exitedSeen = true; });
        const terminated = dc.waitForEvent('terminated', 3 * TIMEOUT);
        const initialized = dc.waitForEvent('initialized');
        await dc.initializeRequest({ adapterID: 'java', supportsRunInTerminalRequest: true });
        await dc.launchRequest(orders({ console: 'integratedTerminal', args: ['echo'] }));
        await initialized;
        await dc.configurationDoneRequest();
        program.stdin.end('kiwi\n');
        assert.match(await inTerminal, /Orders: got kiwi for plum/);
        await terminated;
        assert.strictEqual(exitedSeen, false);
    } finally {
        if (program) program.kill('SIGKILL');
        await dc.stop();
    }
});

test('cancel gives up a long evaluate, which answers "cancelled", and the session goes on', { timeout: 4 * TIMEOUT }, async () => {
    const dc = client();
    await dc.start();
    try {
        const stop = await launchToFirstStop(dc, { mainClass: 'Values', classPaths: [process.env.TOOLS_CLASSES], sourcePaths: [TOOLS_SOURCES] },
            [[VALUES, [{ line: line('main', VALUES) }]]]);
        assert.ok(stop);
        const top = (await dc.stackTraceRequest({ threadId: stop.body.threadId })).body.stackFrames[0];
        const seq = dc.sequence;
        const slow = failureOf(dc.evaluateRequest({ expression: 'Values.slow(60000)', frameId: top.id, context: 'repl' }));
        await new Promise((resolve) => setTimeout(resolve, 500));
        await dc.customRequest('cancel', { requestId: seq });
        assert.strictEqual(await slow, 'cancelled');
        // The adapter answers on; the call runs on in its thread, which says so when asked for.
        assert.ok((await dc.threadsRequest()).body.threads.length > 0);
        await dc.terminateRequest();
    } finally {
        await dc.stop();
    }
});

test('after a pause no view calls the debuggee\'s code: no preview, fields instead of elements', { timeout: 4 * TIMEOUT }, async () => {
    const dc = client();
    await dc.start();
    try {
        const initialized = dc.waitForEvent('initialized');
        await dc.initializeRequest();
        // Waiting on its standard input, which stays open and silent.
        await dc.launchRequest(orders({ args: ['echo'] }));
        await initialized;
        await dc.configurationDoneRequest();
        await new Promise((resolve) => setTimeout(resolve, 1000));
        const threads = (await dc.threadsRequest()).body.threads;
        const main = threads.find((t) => t.name === 'main');
        const paused = dc.waitForEvent('stopped');
        await dc.pauseRequest({ threadId: main.id });
        assert.strictEqual((await paused).body.reason, 'pause');
        const frames = (await dc.stackTraceRequest({ threadId: main.id })).body.stackFrames;
        const own = frames.find((f) => f.name === 'editor.Orders.main');
        assert.ok(own, JSON.stringify(frames.map((f) => f.name)));
        const waiting = (await localsOf(dc, own.id)).find((v) => v.name === 'waiting');
        assert.match(waiting.value, /^editor\.Item \(id=\d+\)$/);
        const fields = (await dc.variablesRequest({ variablesReference: waiting.variablesReference })).body.variables;
        assert.deepStrictEqual(fields.map((f) => [f.name, f.value]), [['name', '"plum"'], ['cents', '3']]);
        await dc.terminateRequest();
    } finally {
        await dc.stop();
    }
});
