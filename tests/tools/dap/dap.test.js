// The DAP server through the DAP client library its protocol's authors test
// their own adapters with: a whole session with the Basket sample, bad
// input, and the loopback port.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const path = require('node:path');
const cp = require('node:child_process');
const { DebugClient } = require('@vscode/debugadapter-testsupport');

const DREMDAP = process.env.DREMDAP;
const CLASSES = process.env.SAMPLE_CLASSES;
const SOURCES = process.env.SAMPLE_SOURCES;
const BASKET = path.join(SOURCES, 'Basket.java');
const VALUES_CLASSES = process.env.TOOLS_CLASSES;
const VALUES = path.join(process.env.TOOLS_SOURCES, 'Values.java');
const TOOLS_SOURCES = process.env.TOOLS_SOURCES;
const SHOP = path.join(TOOLS_SOURCES, 'demo', 'Shop.java');
const NEST = path.join(TOOLS_SOURCES, 'demo', 'Nest.java');
const HITS = path.join(TOOLS_SOURCES, 'Hits.java');
const TICKER = path.join(TOOLS_SOURCES, 'Ticker.java');
// The host and the agent where dremdap finds them for a launch.
const JVMHOST = path.join(path.dirname(DREMDAP), 'jvmhost');
const AGENT_LIBS = path.join(path.dirname(DREMDAP), '..', 'lib');
const AGENT = path.join(AGENT_LIBS, 'libdrem.so');
const TIMEOUT = 60000;

function line(marker, file = BASKET) {
    const lines = fs.readFileSync(file, 'utf8').split('\n');
    const i = lines.findIndex((l) => l.includes('// @' + marker));
    assert.ok(i >= 0, 'no @' + marker);
    return i + 1;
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

function client() {
    const dc = new DebugClient(DREMDAP, '--stdio', 'java');
    dc.defaultTimeout = TIMEOUT;
    return dc;
}

const launchArgs = { mainClass: 'Basket', classPaths: [CLASSES], sourcePaths: [SOURCES], args: ['ada'] };

test('a session: breakpoint, stack, variables, step, evaluate, set, exception, end', { timeout: 4 * TIMEOUT }, async () => {
    const dc = client();
    await dc.start();
    try {
        const exited = dc.waitForEvent('exited', 3 * TIMEOUT);
        const terminated = dc.waitForEvent('terminated', 3 * TIMEOUT);
        const initialized = dc.waitForEvent('initialized');
        const init = await dc.initializeRequest();
        assert.ok(init.body.supportsConfigurationDoneRequest);
        assert.ok(init.body.supportsConditionalBreakpoints);
        await dc.launchRequest(launchArgs);
        await initialized;

        const checkout = line('checkout');
        const set = await dc.setBreakpointsRequest({ source: { path: BASKET }, breakpoints: [{ line: checkout }] });
        assert.strictEqual(set.body.breakpoints.length, 1);
        // Basket is not loaded yet: the breakpoint waits for it.
        assert.strictEqual(set.body.breakpoints[0].verified, false);
        const verified = dc.waitForEvent('breakpoint');
        await dc.setExceptionBreakpointsRequest({ filters: ['caught'] });
        const stopped = dc.waitForEvent('stopped');
        await dc.configurationDoneRequest();

        const changed = await verified;
        assert.strictEqual(changed.body.breakpoint.verified, true);
        assert.strictEqual(changed.body.breakpoint.line, checkout);
        const hit = await stopped;
        assert.strictEqual(hit.body.reason, 'breakpoint');
        const threadId = hit.body.threadId;
        const threads = await dc.threadsRequest();
        assert.ok(threads.body.threads.some((th) => th.id === threadId && th.name === 'main'));

        const stack = await dc.stackTraceRequest({ threadId });
        const top = stack.body.stackFrames[0];
        assert.strictEqual(top.name, 'Basket.checkout');
        assert.strictEqual(top.line, checkout);
        dc.assertPath(top.source.path, BASKET);
        assert.strictEqual(stack.body.stackFrames[1].name, 'Basket.main');

        const scopes = await dc.scopesRequest({ frameId: top.id });
        const locals = await dc.variablesRequest({ variablesReference: scopes.body.scopes[0].variablesReference });
        const self = locals.body.variables.find((v) => v.name === 'this');
        assert.strictEqual(self.type, 'Basket');
        const fields = await dc.variablesRequest({ variablesReference: self.variablesReference });
        const owner = fields.body.variables.find((v) => v.name === 'owner');
        assert.strictEqual(owner.value, '"ada"');
        const prices = fields.body.variables.find((v) => v.name === 'prices');
        assert.strictEqual(prices.indexedVariables, 3);
        const page = await dc.variablesRequest({ variablesReference: prices.variablesReference, start: 1, count: 2 });
        assert.deepStrictEqual(page.body.variables.map((v) => [v.name, v.value]), [['[1]', '30'], ['[2]', '45']]);

        const changedPrice = await dc.setVariableRequest({ variablesReference: prices.variablesReference, name: '[1]', value: '100' });
        assert.strictEqual(changedPrice.body.value, '100');
        const sum = await dc.evaluateRequest({ expression: 'prices[0] + prices[1] + this.prices[2]', frameId: top.id });
        assert.strictEqual(sum.body.result, '157');
        const bad = await dc.evaluateRequest({ expression: 'prices[', frameId: top.id }).then(() => null, (e) => e);
        assert.match(String(bad && bad.message), /bad expression/);

        const stepped = dc.waitForEvent('stopped');
        await dc.stepInRequest({ threadId });
        assert.strictEqual((await stepped).body.reason, 'step');
        const inner = await dc.stackTraceRequest({ threadId });
        assert.strictEqual(inner.body.stackFrames[0].name, 'Basket.sum');
        const out = dc.waitForEvent('stopped');
        await dc.stepOutRequest({ threadId });
        await out;
        const over = dc.waitForEvent('stopped');
        await dc.nextRequest({ threadId });
        await over;
        const after = await dc.stackTraceRequest({ threadId });
        assert.strictEqual(after.body.stackFrames[0].line, line('discount'));
        const s = await dc.evaluateRequest({ expression: 's', frameId: after.body.stackFrames[0].id });
        assert.strictEqual(s.body.result, '157');
        // A local changed: the program goes on with it.
        const afterScopes = await dc.scopesRequest({ frameId: after.body.stackFrames[0].id });
        const local = await dc.setVariableRequest({
            variablesReference: afterScopes.body.scopes[0].variablesReference, name: 's', value: 's + 3' });
        assert.strictEqual(local.body.value, '160');

        const thrown = dc.waitForEvent('stopped');
        const paid = dc.assertOutput('stdout', 'Basket: ada pays 144', TIMEOUT);
        await dc.continueRequest({ threadId });
        await paid;
        const exception = await thrown;
        assert.strictEqual(exception.body.reason, 'exception');
        assert.match(exception.body.text, /^exception java\.lang\.IllegalStateException \(id=\d+\): amount too high: 288; to be caught at Basket\.main\(Basket\.java:\d+\)$/);
        await dc.continueRequest({ threadId });
        assert.strictEqual((await exited).body.exitCode, 0);
        await terminated;
    } finally {
        await dc.stop();
    }
});

test('values: a large array in pages, calls in evaluate and setVariable, a logpoint', { timeout: 4 * TIMEOUT }, async () => {
    const dc = client();
    await dc.start();
    try {
        const exited = dc.waitForEvent('exited', 3 * TIMEOUT);
        const initialized = dc.waitForEvent('initialized');
        await dc.initializeRequest();
        await dc.launchRequest({ mainClass: 'Values', classPaths: [VALUES_CLASSES], sourcePaths: [path.dirname(VALUES)], args: ['vals'] });
        await initialized;
        await dc.setBreakpointsRequest({
            source: { path: VALUES },
            breakpoints: [{ line: line('main', VALUES) }, { line: line('touch', VALUES), logMessage: 'touch {n}, calls {calls}' }],
        });
        const stopped = dc.waitForEvent('stopped');
        await dc.configurationDoneRequest();
        const threadId = (await stopped).body.threadId;

        const top = (await dc.stackTraceRequest({ threadId })).body.stackFrames[0];
        assert.strictEqual(top.line, line('main', VALUES));
        const scopes = await dc.scopesRequest({ frameId: top.id });
        const locals = await dc.variablesRequest({ variablesReference: scopes.body.scopes[0].variablesReference });
        const v = locals.body.variables.find((x) => x.name === 'v');
        assert.strictEqual(v.type, 'Values');
        const fields = (await dc.variablesRequest({ variablesReference: v.variablesReference })).body.variables;
        const squares = fields.find((x) => x.name === 'squares');
        assert.strictEqual(squares.indexedVariables, 100000);
        for (const [start, count, want] of [
            [0, 2, [['[0]', '0'], ['[1]', '1']]],
            [50000, 1, [['[50000]', '2500000000']]],
            [99998, 2, [['[99998]', '9999600004'], ['[99999]', '9999800001']]],
        ]) {
            const page = await dc.variablesRequest({ variablesReference: squares.variablesReference, filter: 'indexed', start, count });
            assert.deepStrictEqual(page.body.variables.map((x) => [x.name, x.value]), want);
        }

        // A call that runs into a breakpoint: the breakpoint is passed over and said so.
        const passed = outputMatching(dc, 'console', /^Breakpoint 2 at Values\.touch\(Values\.java:\d+\) was passed over/);
        const touched = await dc.evaluateRequest({ expression: 'v.touch(5)', frameId: top.id });
        assert.strictEqual(touched.body.result, '5');
        await passed;
        const slow = await dc.evaluateRequest({ expression: 'Values.slow(10) + "!"', frameId: top.id, context: 'repl' });
        assert.strictEqual(slow.body.result, '"slept 10!"');
        const missing = await dc.evaluateRequest({ expression: 'v.nothing()', frameId: top.id }).then(() => null, (e) => e);
        assert.match(String(missing && missing.message), /no method nothing/);

        const set = await dc.setVariableRequest({ variablesReference: squares.variablesReference, name: '[0]', value: 'v.touch(2) + 100' });
        assert.strictEqual(set.body.value, '107');
        const name = fields.find((x) => x.name === 'name');
        assert.strictEqual(name.value, '"vals"');
        const renamed = await dc.setVariableRequest({ variablesReference: v.variablesReference, name: 'name', value: 'v.name + "!"' });
        assert.strictEqual(renamed.body.value, '"vals!"');
        const again = await dc.evaluateRequest({ expression: 'v.squares[0] + Values.calls', frameId: top.id });
        assert.strictEqual(again.body.result, '114');

        // The program goes on with what the calls left; the logpoint logs and does not stop.
        const logged = outputMatching(dc, 'console', /^touch 1, calls 7\n/);
        const printed = outputMatching(dc, 'stdout', /^Values: vals! 8 8 9999800001\n/);
        await dc.continueRequest({ threadId });
        await logged;
        await printed;
        assert.strictEqual((await exited).body.exitCode, 0);
    } finally {
        await dc.stop();
    }
});

test('attach to a program started under the agent, which runs to its end or on without the debugger', { timeout: 4 * TIMEOUT }, async () => {
    for (const leave of ['continue', 'disconnect']) {
        const vm = cp.spawn(JVMHOST, [
            '-Dzeph.boot.library.path=' + AGENT_LIBS,
            '-agentpath:' + AGENT + '=transport=netwire,server=y,suspend=y,address=127.0.0.1:0',
            '-cp', CLASSES, 'Basket', 'bob'], { stdio: ['ignore', 'pipe', 'inherit'] });
        let printed = '';
        const vmEnded = new Promise((resolve) => vm.on('exit', (code) => resolve(code)));
        const dc = client();
        let disconnected = false;
        try {
            const port = await new Promise((resolve, reject) => {
                vm.stdout.on('data', (d) => {
                    printed += d.toString();
                    const m = /Listening for transport \S+ at address: 127\.0\.0\.1:(\d+)/.exec(printed);
                    if (m) resolve(Number(m[1]));
                });
                vm.on('exit', () => reject(new Error('the program ended before its agent listened: ' + printed)));
            });
            await dc.start();
            const terminated = dc.waitForEvent('terminated', 3 * TIMEOUT);
            const initialized = dc.waitForEvent('initialized');
            await dc.initializeRequest();
            const refused = await dc.attachRequest({ hostName: '127.0.0.1', port: 0 }).then(() => null, (e) => e);
            assert.match(String(refused && refused.message), /port/);
            await dc.attachRequest({ hostName: '127.0.0.1', port, sourcePaths: [SOURCES] });
            await initialized;
            await dc.setFunctionBreakpointsRequest({ breakpoints: [{ name: 'Basket.checkout' }] });
            const stopped = dc.waitForEvent('stopped');
            await dc.configurationDoneRequest();
            const hit = await stopped;
            const top = (await dc.stackTraceRequest({ threadId: hit.body.threadId })).body.stackFrames[0];
            assert.strictEqual(top.name, 'Basket.checkout');
            dc.assertPath(top.source.path, BASKET);
            const owner = await dc.evaluateRequest({ expression: 'this.owner.toUpperCase()', frameId: top.id });
            assert.strictEqual(owner.body.result, '"BOB"');
            if (leave === 'continue') {
                await dc.continueRequest({ threadId: hit.body.threadId });
                await terminated;
            } else {
                // An attached program is not ended by a disconnect: it runs on from the breakpoint.
                await dc.disconnectRequest({});
                disconnected = true;
            }
            assert.strictEqual(await vmEnded, 0, leave);
            assert.match(printed, /Basket: bob pays 79/);
        } finally {
            // After its disconnect the adapter has ended: nobody would answer another.
            if (disconnected) dc.stopAdapter();
            else await dc.stop();
            vm.kill('SIGKILL');
        }
    }
});

test('stop on entry, a hit count, a condition, uncaught exceptions only, terminate', { timeout: 4 * TIMEOUT }, async () => {
    const dc = client();
    await dc.start();
    try {
        const exited = dc.waitForEvent('exited', 3 * TIMEOUT);
        const terminated = dc.waitForEvent('terminated', 3 * TIMEOUT);
        const initialized = dc.waitForEvent('initialized');
        await dc.initializeRequest();
        await dc.launchRequest({ ...launchArgs, stopOnEntry: true });
        await initialized;
        const loop = line('loop');
        // The second time round the loop: i is 1.
        await dc.setBreakpointsRequest({ source: { path: BASKET }, breakpoints: [{ line: loop, hitCondition: '2' }] });
        await dc.setExceptionBreakpointsRequest({ filters: ['uncaught'] });
        const entry = dc.waitForEvent('stopped');
        await dc.configurationDoneRequest();
        const entered = await entry;
        assert.strictEqual(entered.body.reason, 'entry');
        const threadId = entered.body.threadId;
        assert.strictEqual((await dc.stackTraceRequest({ threadId })).body.stackFrames[0].name, 'Basket.main');
        // One instruction on: still in main, on its first line.
        const instruction = dc.waitForEvent('stopped');
        await dc.nextRequest({ threadId, granularity: 'instruction' });
        assert.strictEqual((await instruction).body.reason, 'step');
        const first = (await dc.stackTraceRequest({ threadId })).body.stackFrames[0];
        assert.deepStrictEqual([first.name, first.line], ['Basket.main', line('main') - 1]);

        const iAt = async () => {
            const top = (await dc.stackTraceRequest({ threadId })).body.stackFrames[0];
            assert.strictEqual(top.line, loop);
            return (await dc.evaluateRequest({ expression: 'i', frameId: top.id })).body.result;
        };
        for (const [change, want] of [
            [null, '1'],
            // A new set of breakpoints for the file: the last round, by a condition.
            [{ line: loop, condition: 'prices[i] > 40' }, '2'],
        ]) {
            if (change) await dc.setBreakpointsRequest({ source: { path: BASKET }, breakpoints: [change] });
            const hit = dc.waitForEvent('stopped');
            await dc.continueRequest({ threadId });
            assert.strictEqual((await hit).body.reason, 'breakpoint');
            assert.strictEqual(await iAt(), want);
        }

        // The exception is caught: only a stop at the checkout line below comes.
        await dc.setBreakpointsRequest({ source: { path: BASKET }, breakpoints: [] });
        await dc.setFunctionBreakpointsRequest({ breakpoints: [{ name: 'Basket.validate', condition: 'amount > 100' }] });
        const validate = dc.waitForEvent('stopped');
        await dc.continueRequest({ threadId });
        const atValidate = await validate;
        assert.strictEqual(atValidate.body.reason, 'breakpoint');
        const top = (await dc.stackTraceRequest({ threadId })).body.stackFrames[0];
        assert.strictEqual(top.name, 'Basket.validate');
        assert.strictEqual((await dc.evaluateRequest({ expression: 'amount', frameId: top.id })).body.result, '158');

        await dc.terminateRequest();
        await terminated;
        assert.notStrictEqual((await exited).body.exitCode, undefined);
    } finally {
        await dc.stop();
    }
});

test('pause a sleeping program, then end it inside an evaluation', { timeout: 4 * TIMEOUT }, async () => {
    const dc = client();
    await dc.start();
    try {
        const exited = dc.waitForEvent('exited', 3 * TIMEOUT);
        const terminated = dc.waitForEvent('terminated', 3 * TIMEOUT);
        const initialized = dc.waitForEvent('initialized');
        await dc.initializeRequest();
        await dc.launchRequest({ mainClass: 'Values', classPaths: [VALUES_CLASSES], args: ['vals', '600000'] });
        await initialized;
        const printed = outputMatching(dc, 'stdout', /^Values: vals 1 1 /);
        await dc.configurationDoneRequest();
        await printed;
        const paused = dc.waitForEvent('stopped');
        await dc.pauseRequest({ threadId: 1 });
        const stop = await paused;
        assert.strictEqual(stop.body.reason, 'pause');
        const names = (await dc.stackTraceRequest({ threadId: stop.body.threadId })).body.stackFrames.map((f) => f.name);
        // Somewhere in a nap, or in what main calls on its way to one.
        const main = names.indexOf('Values.main');
        assert.ok(main > 0, names.join(', '));

        const frameId = (await dc.stackTraceRequest({ threadId: stop.body.threadId })).body.stackFrames[main].id;
        // A paused thread runs no method: it must stop at an event first.
        const refused = await dc.evaluateRequest({ expression: 'Values.quit(4)', frameId }).then(() => null, (e) => e);
        assert.match(String(refused && refused.message), /cannot run in this thread \(INVALID_THREAD\).*stopped by a breakpoint/);
        await dc.setBreakpointsRequest({ source: { path: VALUES }, breakpoints: [{ line: line('nap', VALUES) }] });
        const napping = dc.waitForEvent('stopped');
        await dc.continueRequest({ threadId: stop.body.threadId });
        assert.strictEqual((await napping).body.reason, 'breakpoint');
        const nap = (await dc.stackTraceRequest({ threadId: stop.body.threadId })).body.stackFrames[0];
        assert.strictEqual(nap.line, line('nap', VALUES));
        const ended = await dc.evaluateRequest({ expression: 'Values.quit(4)', frameId: nap.id }).then(() => null, (e) => e);
        assert.match(String(ended && ended.message), /ended while Values\.quit\(\) ran/);
        assert.strictEqual((await exited).body.exitCode, 4);
        await terminated;
    } finally {
        await dc.stop();
    }
});

test('launch arguments: vmArgs as a string or an array, cwd, args; thread events; the exit status, also of a crash', { timeout: 4 * TIMEOUT }, async () => {
    const cwd = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'dremdap-'));
    const cases = [
        { launch: { vmArgs: '-Dx=1 -Dgreeting="hello there"', args: ['property', 'greeting'] }, out: /^hello there\n/ },
        { launch: { vmArgs: ['-Dgreeting=an array', '-Dx=2'], args: ['property', 'greeting'] }, out: /^an array\n/ },
        { launch: { cwd, args: ['property', 'user.dir'] }, out: new RegExp('^' + fs.realpathSync(cwd) + '\n') },
        { launch: { args: ['thread'] }, out: /^late thread done\n/, threads: true },
        { launch: { args: ['exit', '3'] }, status: 3 },
        // Killed by a signal: the status a shell shows for it.
        { launch: { mainClass: 'Exits', args: ['crash', '0'] }, out: /^Exits: crash\n/, status: 128 + 9 },
    ];
    try {
        for (const c of cases) {
            const dc = client();
            await dc.start();
            try {
                const exited = dc.waitForEvent('exited', 3 * TIMEOUT);
                const threadEvents = [];
                dc.on('thread', (e) => threadEvents.push(e.body));
                const initialized = dc.waitForEvent('initialized');
                await dc.initializeRequest();
                await dc.launchRequest({ mainClass: 'Hello', classPaths: [VALUES_CLASSES], ...c.launch });
                await initialized;
                const printed = c.out ? outputMatching(dc, 'stdout', c.out) : null;
                await dc.configurationDoneRequest();
                if (printed) await printed;
                assert.strictEqual((await exited).body.exitCode, c.status || 0, JSON.stringify(c.launch));
                if (c.threads) {
                    const started = threadEvents.filter((e) => e.reason === 'started').map((e) => e.threadId);
                    assert.ok(started.length > 0 && threadEvents.some((e) => e.reason === 'exited' && started.includes(e.threadId)),
                        JSON.stringify(threadEvents));
                }
            } finally {
                await dc.stop();
            }
        }
    } finally {
        fs.rmSync(cwd, { recursive: true, force: true });
    }
});

test('malformed JSON and unknown requests get error responses and the server stays up', { timeout: TIMEOUT }, async () => {
    const dc = client();
    await dc.start();
    try {
        const adapter = dc['_adapterProcess'];
        let raw = '';
        adapter.stdout.on('data', (d) => { raw += d.toString(); });
        const junk = '{"seq": 1, "type": "request", "command": ';
        adapter.stdin.write('Content-Length: ' + Buffer.byteLength(junk) + '\r\n\r\n' + junk);
        const unknown = await dc.customRequest('frobnicate').then(() => null, (e) => e);
        assert.match(String(unknown && unknown.message), /unknown request 'frobnicate'/);
        const early = await dc.customRequest('threads').then((r) => r, (e) => e);
        assert.ok(early.body && Array.isArray(early.body.threads));
        const noDebuggee = await dc.stackTraceRequest({ threadId: 1 }).then(() => null, (e) => e);
        assert.match(String(noDebuggee && noDebuggee.message), /launch or attach first/);
        const badArgs = await dc.launchRequest({ classPaths: [CLASSES] }).then(() => null, (e) => e);
        assert.match(String(badArgs && badArgs.message), /mainClass/);
        const init = await dc.initializeRequest();
        assert.ok(init.success);
        assert.match(raw, /"success":false[^}]*"message":"malformed JSON in a request"|malformed JSON in a request/);
    } finally {
        await dc.stop();
    }
});

// The whole response, failed or not: the client library keeps only the
// message of a failed one.
function responseOf(dc, command, args) {
    return new Promise((resolve) => dc.doSend(command, args, resolve));
}

test('error responses carry an id for each kind of failure', { timeout: 4 * TIMEOUT }, async () => {
    const dc = client();
    await dc.start();
    try {
        const idOf = async (command, args) => {
            const r = await responseOf(dc, command, args);
            assert.strictEqual(r.success, false, command);
            assert.strictEqual(r.body.error.format, r.message);
            return r.body.error.id;
        };
        const ids = {};
        ids.unknownRequest = await idOf('frobnicate', {});
        ids.badArguments = await idOf('launch', { classPaths: [VALUES_CLASSES] });
        ids.notNow = await idOf('stackTrace', { threadId: 1 });
        ids.startFailed = await idOf('launch', { mainClass: 'Values', classPaths: [VALUES_CLASSES], jvmhost: '/nonexistent/jvmhost' });
        assert.strictEqual(await idOf('scopes', { frameId: 1 }), ids.notNow, 'the same kind, the same id');

        await dc.initializeRequest();
        const initialized = dc.waitForEvent('initialized');
        await dc.launchRequest({ mainClass: 'Values', classPaths: [VALUES_CLASSES], args: ['vals', '600000'] });
        await initialized;
        await dc.setBreakpointsRequest({ source: { path: VALUES }, breakpoints: [{ line: line('main', VALUES) }] });
        const stopped = dc.waitForEvent('stopped');
        await dc.configurationDoneRequest();
        const threadId = (await stopped).body.threadId;
        const top = (await dc.stackTraceRequest({ threadId })).body.stackFrames[0];
        ids.refused = await idOf('evaluate', { expression: 'nothing.here', frameId: top.id });
        assert.strictEqual(await idOf('evaluate', { expression: 'v +', frameId: top.id }), ids.refused);
        assert.strictEqual(await idOf('variables', { variablesReference: 99999 }), ids.refused);
        // A running thread has no frames to show: the agent says so.
        await dc.continueRequest({ threadId });
        ids.agentError = await idOf('stackTrace', { threadId });
        await dc.terminateRequest();

        const distinct = new Set(Object.values(ids));
        assert.strictEqual(distinct.size, Object.keys(ids).length, JSON.stringify(ids));
    } finally {
        await dc.stop();
    }
});

test('a loopback port serves sessions one after another', { timeout: TIMEOUT }, async () => {
    const server = cp.spawn(DREMDAP, ['--port', '0'], { stdio: ['ignore', 'ignore', 'pipe'] });
    try {
        const port = await new Promise((resolve, reject) => {
            let err = '';
            server.stderr.on('data', (d) => {
                err += d.toString();
                const m = /listening on 127\.0\.0\.1:(\d+)/.exec(err);
                if (m) resolve(Number(m[1]));
            });
            server.on('exit', () => reject(new Error('dremdap ended: ' + err)));
        });
        for (let i = 0; i < 2; i++) {
            const dc = new DebugClient(DREMDAP, '', 'java');
            await dc.start(port);
            const init = await dc.initializeRequest();
            assert.ok(init.body.supportsFunctionBreakpoints);
            await dc.stop();
        }
    } finally {
        server.kill();
    }
});

// A launched program's session up to its first stop or its end: the stop
// event, or null when the program ended without one.
async function launchToFirstStop(dc, launch, breakpoints) {
    const initialized = dc.waitForEvent('initialized');
    await dc.initializeRequest();
    await dc.launchRequest(launch);
    await initialized;
    for (const [file, list] of breakpoints) await dc.setBreakpointsRequest({ source: { path: file }, breakpoints: list });
    const first = Promise.race([dc.waitForEvent('stopped'), dc.waitForEvent('exited').then(() => null)]);
    await dc.configurationDoneRequest();
    return first;
}

const toolsLaunch = (mainClass, more = {}) => ({ mainClass, classPaths: [VALUES_CLASSES], sourcePaths: [TOOLS_SOURCES], ...more });

test('a source file\'s breakpoints reach every class compiled from it: a second top-level class, anonymous, local and lambda code', { timeout: 4 * TIMEOUT }, async () => {
    const cases = [
        { main: 'demo.Shop', file: SHOP, marker: 'inventory-find', frame: /^demo\.Inventory\.find$/ },
        { main: 'demo.Nest', file: NEST, marker: 'anonymous', frame: /^demo\.Nest\$1\.apply$/ },
        { main: 'demo.Nest', file: NEST, marker: 'local', frame: /^demo\.Nest\$1Times\.apply$/ },
        { main: 'demo.Nest', file: NEST, marker: 'lambda', frame: /^demo\.Nest\.lambda\$main\$\d+$/ },
    ];
    for (const c of cases) {
        const dc = client();
        await dc.start();
        try {
            const want = line(c.marker, c.file);
            const changes = [];
            dc.on('breakpoint', (e) => changes.push(e.body.breakpoint));
            const exited = dc.waitForEvent('exited', 3 * TIMEOUT);
            const stop = await launchToFirstStop(dc, toolsLaunch(c.main), [[c.file, [{ line: want }]]]);
            assert.ok(stop, c.marker + ': the program ended without stopping; breakpoint changes ' + JSON.stringify(changes));
            assert.strictEqual(stop.body.reason, 'breakpoint', c.marker);
            const top = (await dc.stackTraceRequest({ threadId: stop.body.threadId })).body.stackFrames[0];
            assert.match(top.name, c.frame, c.marker);
            assert.strictEqual(top.line, want, c.marker);
            dc.assertPath(top.source.path, c.file);
            // Where the breakpoint is said to be set is where it stopped.
            const last = changes[changes.length - 1];
            assert.ok(last && last.verified && last.line === want, c.marker + ': ' + JSON.stringify(changes));
            await dc.continueRequest({ threadId: stop.body.threadId });
            assert.strictEqual((await exited).body.exitCode, 0, c.marker);
        } finally {
            await dc.stop();
        }
    }
});

test('steps go through a lambda\'s hidden frames, and a frame without a line shows no line with a source', { timeout: 4 * TIMEOUT }, async () => {
    const cases = [
        // Out of the lambda's body: back in main at its call, not in the proxy between.
        { from: 'lambda', step: 'stepOut', frame: /^demo\.Nest\.main$/, to: 'call-minus' },
        // Into the call of the lambda: in its body, not in the proxy.
        { from: 'call-minus', step: 'stepIn', frame: /^demo\.Nest\.lambda\$main\$\d+$/, to: 'lambda' },
    ];
    for (const c of cases) {
        const dc = client();
        await dc.start();
        try {
            const stop = await launchToFirstStop(dc, toolsLaunch('demo.Nest'), [[NEST, [{ line: line(c.from, NEST) }]]]);
            assert.ok(stop, c.from);
            const threadId = stop.body.threadId;
            const frames = (await dc.stackTraceRequest({ threadId })).body.stackFrames;
            for (const f of frames) {
                if (f.line === 0) {
                    assert.strictEqual(f.source, undefined, JSON.stringify(f));
                    assert.strictEqual(f.presentationHint, 'subtle', JSON.stringify(f));
                }
            }
            const stepped = dc.waitForEvent('stopped');
            await dc[c.step + 'Request']({ threadId });
            assert.strictEqual((await stepped).body.reason, 'step');
            const top = (await dc.stackTraceRequest({ threadId })).body.stackFrames[0];
            assert.match(top.name, c.frame, JSON.stringify(top));
            assert.strictEqual(top.line, line(c.to, NEST), JSON.stringify(top));
            dc.assertPath(top.source.path, NEST);
            await dc.terminateRequest();
        } finally {
            await dc.stop();
        }
    }
});

test('both of the debuggee\'s streams are forwarded, each in its order and category', { timeout: 4 * TIMEOUT }, async () => {
    const dc = client();
    await dc.start();
    try {
        const seen = { stdout: [], stderr: [] };
        dc.on('output', (e) => {
            if (e.body.category in seen) seen[e.body.category].push(e.body.output);
        });
        const exited = dc.waitForEvent('exited', 3 * TIMEOUT);
        const terminated = dc.waitForEvent('terminated', 3 * TIMEOUT);
        assert.strictEqual(await launchToFirstStop(dc, toolsLaunch('Streams'), []), null);
        assert.strictEqual((await exited).body.exitCode, 0);
        await terminated;
        assert.deepStrictEqual(seen.stdout, ['out 1\n', 'out 2\n', 'out 3\n']);
        assert.deepStrictEqual(seen.stderr, ['err 1\n', 'err 2\n', 'err 3\n']);
    } finally {
        await dc.stop();
    }
});

test('terminate reports the exit status the program ended with', { timeout: 4 * TIMEOUT }, async () => {
    const dc = client();
    await dc.start();
    try {
        const exited = dc.waitForEvent('exited', 3 * TIMEOUT);
        const stop = await launchToFirstStop(dc, toolsLaunch('Hits'), [[HITS, [{ line: line('round', HITS) }]]]);
        assert.ok(stop);
        await dc.terminateRequest();
        // The debugger ends it as DoExit(1) does.
        assert.strictEqual((await exited).body.exitCode, 1);
    } finally {
        await dc.stop();
    }
});

test('values in hexadecimal when asked, and the type of what evaluate and setVariable answer', { timeout: 4 * TIMEOUT }, async () => {
    const dc = client();
    await dc.start();
    try {
        // The fifth round: i is 5, total 10.
        const stop = await launchToFirstStop(dc, toolsLaunch('Hits'), [[HITS, [{ line: line('round', HITS), hitCondition: '5' }]]]);
        assert.ok(stop);
        const top = (await dc.stackTraceRequest({ threadId: stop.body.threadId })).body.stackFrames[0];
        const scope = (await dc.scopesRequest({ frameId: top.id })).body.scopes[0].variablesReference;
        const shown = async (format) => {
            const vars = (await dc.variablesRequest({ variablesReference: scope, format })).body.variables;
            return Object.fromEntries(vars.map((v) => [v.name, [v.value, v.type]]));
        };
        assert.deepStrictEqual(await shown(undefined), { args: [(await shown(undefined)).args[0], 'java.lang.String[]'], total: ['10', 'int'], i: ['5', 'int'] });
        const hex = await shown({ hex: true });
        assert.deepStrictEqual([hex.total, hex.i], [['0xa', 'int'], ['0x5', 'int']]);
        for (const [expression, format, result, type] of [
            ['total * 1000', undefined, '10000', 'int'],
            ['total * 1000', { hex: true }, '0x2710', 'int'],
            ['-total', { hex: true }, '0xfffffff6', 'int'],
            ['total * 10000000000L', { hex: true }, '0x174876e800', 'long'],
            ['total > i', undefined, 'true', 'boolean'],
            ['"t" + total', undefined, '"t10"', 'java.lang.String'],
        ]) {
            const r = (await dc.evaluateRequest({ expression, frameId: top.id, format })).body;
            assert.deepStrictEqual([r.result, r.type], [result, type], expression);
        }
        const set = (await dc.setVariableRequest({ variablesReference: scope, name: 'total', value: '255', format: { hex: true } })).body;
        assert.deepStrictEqual([set.value, set.type], ['0xff', 'int']);
        await dc.terminateRequest();
    } finally {
        await dc.stop();
    }
});

test('each form of hit condition stops at its own rounds of a loop', { timeout: 8 * TIMEOUT }, async () => {
    const cases = [
        ['3', [3]],
        ['== 4', [4]],
        ['>= 8', [8, 9, 10]],
        ['> 8', [9, 10]],
        ['< 3', [1, 2]],
        ['<= 2', [1, 2]],
        ['% 3', [3, 6, 9]],
        // As editors send them: the user's text, spaces and all.
        ['  %4 ', [4, 8]],
        ['>=9', [9, 10]],
    ];
    for (const [condition, rounds] of cases) {
        const dc = client();
        await dc.start();
        try {
            const exited = dc.waitForEvent('exited', 3 * TIMEOUT);
            let stop = await launchToFirstStop(dc, toolsLaunch('Hits'), [[HITS, [{ line: line('round', HITS), hitCondition: condition }]]]);
            const seen = [];
            while (stop) {
                const top = (await dc.stackTraceRequest({ threadId: stop.body.threadId })).body.stackFrames[0];
                seen.push(Number((await dc.evaluateRequest({ expression: 'i', frameId: top.id })).body.result));
                const next = Promise.race([dc.waitForEvent('stopped'), exited.then(() => null)]);
                await dc.continueRequest({ threadId: stop.body.threadId });
                stop = await next;
            }
            assert.deepStrictEqual(seen, rounds, JSON.stringify(condition));
        } finally {
            await dc.stop();
        }
    }
    // A hit condition that is none of these is refused when it is set.
    const dc = client();
    await dc.start();
    try {
        const initialized = dc.waitForEvent('initialized');
        await dc.initializeRequest();
        await dc.launchRequest(toolsLaunch('Hits'));
        await initialized;
        const set = await dc.setBreakpointsRequest({ source: { path: HITS }, breakpoints: [{ line: line('round', HITS), hitCondition: 'every 3' }] });
        assert.strictEqual(set.body.breakpoints[0].verified, false);
        assert.match(set.body.breakpoints[0].message, /hit condition/);
        await dc.terminateRequest();
    } finally {
        await dc.stop();
    }
});

test('conditions run in the agent when every part of them can and in the adapter otherwise, the hit count counting what they let through', { timeout: 8 * TIMEOUT }, async () => {
    const cases = [
        [{ condition: 'i > 7' }, [8, 9, 10], /^condition evaluated in the agent$/],
        [{ condition: 'total == 10 || i * 2 == 18' }, [5, 9], /^condition evaluated in the agent$/],
        [{ condition: 'Integer.toString(i).equals("4")' }, [4], /^condition evaluated by the debugger \(a call of toString\(\) runs in the debuggee\)$/],
        // The second of the hits whose condition holds, on either side.
        [{ condition: 'i > 5', hitCondition: '2' }, [7], /in the agent/],
        // Every third of the rounds but the fifth.
        [{ condition: '"r" + i != "r5"', hitCondition: '% 3' }, [3, 7, 10], /by the debugger \(string concatenation/],
    ];
    for (const [settings, rounds, where] of cases) {
        const dc = client();
        await dc.start();
        try {
            const messages = [];
            dc.on('breakpoint', (e) => messages.push(e.body.breakpoint.message));
            const exited = dc.waitForEvent('exited', 3 * TIMEOUT);
            let stop = await launchToFirstStop(dc, toolsLaunch('Hits'), [[HITS, [{ line: line('round', HITS), ...settings }]]]);
            const seen = [];
            while (stop) {
                const top = (await dc.stackTraceRequest({ threadId: stop.body.threadId })).body.stackFrames[0];
                seen.push(Number((await dc.evaluateRequest({ expression: 'i', frameId: top.id })).body.result));
                const next = Promise.race([dc.waitForEvent('stopped'), exited.then(() => null)]);
                await dc.continueRequest({ threadId: stop.body.threadId });
                stop = await next;
            }
            assert.deepStrictEqual(seen, rounds, JSON.stringify(settings));
            assert.ok(messages.some((m) => where.test(m || '')), JSON.stringify(settings) + ': ' + JSON.stringify(messages));
        } finally {
            await dc.stop();
        }
    }
});

// A Ticker started under the agent by hand, listening; resolves with its port once it runs.
function startTicker(suspend) {
    const vm = cp.spawn(JVMHOST, [
        '-Dzeph.boot.library.path=' + AGENT_LIBS,
        '-agentpath:' + AGENT + '=transport=netwire,server=y,suspend=' + suspend + ',address=127.0.0.1:0',
        '-cp', VALUES_CLASSES, 'Ticker'], { stdio: ['pipe', 'pipe', 'inherit'] });
    let printed = '';
    const ended = new Promise((resolve) => vm.on('exit', (code) => resolve(code)));
    const port = new Promise((resolve, reject) => {
        vm.stdout.on('data', (d) => {
            printed += d.toString();
            const m = /Listening for transport \S+ at address: 127\.0\.0\.1:(\d+)/.exec(printed);
            if (m && (suspend === 'y' || printed.includes('Ticker: running'))) resolve(Number(m[1]));
        });
        vm.on('exit', () => reject(new Error('Ticker ended before it ran: ' + printed)));
    });
    return { vm, port, ended };
}

test('attach to a program that already runs: no start event is waited for', { timeout: 4 * TIMEOUT }, async () => {
    const ticker = startTicker('n');
    const dc = client();
    try {
        const port = await ticker.port;
        await dc.start();
        const initialized = dc.waitForEvent('initialized');
        await dc.initializeRequest();
        await dc.attachRequest({ hostName: '127.0.0.1', port, sourcePaths: [TOOLS_SOURCES] });
        await initialized;
        const stopped = dc.waitForEvent('stopped');
        await dc.setBreakpointsRequest({ source: { path: TICKER }, breakpoints: [{ line: line('tick', TICKER) }] });
        await dc.configurationDoneRequest();
        const hit = await stopped;
        const top = (await dc.stackTraceRequest({ threadId: hit.body.threadId })).body.stackFrames[0];
        assert.deepStrictEqual([top.name, top.line], ['Ticker.tick', line('tick', TICKER)]);
        assert.strictEqual((await dc.evaluateRequest({ expression: 'ticks > 0', frameId: top.id })).body.result, 'true');
        // Left alone, it runs on until its input ends.
        await dc.setBreakpointsRequest({ source: { path: TICKER }, breakpoints: [] });
        await dc.disconnectRequest({});
        dc.stopAdapter();
        ticker.vm.stdin.end();
        assert.strictEqual(await ticker.ended, 0);
    } finally {
        ticker.vm.kill('SIGKILL');
        dc.stopAdapter();  // a failure above leaves it running, and the test would wait for it
    }
});

test('the adapter answers while a launch or an attach waits, and a disconnect ends a launch that waits', { timeout: 4 * TIMEOUT }, async () => {
    const folder = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'dremdap-'));
    const silentHost = path.join(folder, 'silent-jvmhost');
    // A "JVM" whose agent never says where it listens.
    fs.writeFileSync(silentHost, '#!/bin/sh\nexec sleep 600\n', { mode: 0o755 });
    const net = require('node:net');
    let accepted;
    const connected = new Promise((resolve) => { accepted = resolve; });
    const silentPeer = net.createServer((socket) => accepted(socket));
    try {
        {
            const dc = client();
            await dc.start();
            await dc.initializeRequest();
            const order = [];
            const launched = responseOf(dc, 'launch', toolsLaunch('Hits', { jvmhost: silentHost })).then((r) => { order.push('launch'); return r; });
            const threads = await dc.threadsRequest();
            order.push('threads');
            assert.deepStrictEqual(threads.body.threads, []);
            const busy = await responseOf(dc, 'stackTrace', { threadId: 1 });
            assert.match(busy.message, /starting/);
            const disconnected = responseOf(dc, 'disconnect', {});
            const launch = await launched;
            assert.strictEqual(launch.success, false);
            assert.match(launch.message, /cancel/);
            assert.ok((await disconnected).success);
            assert.deepStrictEqual(order, ['threads', 'launch']);
            dc.stopAdapter();
        }
        {
            await new Promise((resolve) => silentPeer.listen(0, '127.0.0.1', resolve));
            const dc = client();
            await dc.start();
            await dc.initializeRequest();
            const order = [];
            const attached = responseOf(dc, 'attach', { hostName: '127.0.0.1', port: silentPeer.address().port }).then((r) => { order.push('attach'); return r; });
            assert.deepStrictEqual((await dc.threadsRequest()).body.threads, []);
            order.push('threads');
            // The peer gives up: the attach fails and says why.
            (await connected).destroy();
            const attach = await attached;
            assert.strictEqual(attach.success, false);
            assert.match(attach.message, /cannot attach/);
            assert.deepStrictEqual(order, ['threads', 'attach']);
            await dc.stop();
        }
    } finally {
        silentPeer.close();
        fs.rmSync(folder, { recursive: true, force: true });
    }
});
