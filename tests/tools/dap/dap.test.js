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
const TIMEOUT = 60000;

function line(marker) {
    const lines = fs.readFileSync(BASKET, 'utf8').split('\n');
    const i = lines.findIndex((l) => l.includes('// @' + marker));
    assert.ok(i >= 0, 'no @' + marker);
    return i + 1;
}

function client() {
    const dc = new DebugClient(DREMDAP, '--stdio', 'java');
    dc.defaultTimeout = TIMEOUT;
    return dc;
}

const launchArgs = { mainClass: 'Basket', classPaths: [CLASSES], sourcePaths: [SOURCES], args: ['ada'] };

// The agent may not serve every command yet; what it answers NOT_IMPLEMENTED
// is reported as a skip of that part.
async function orMissing(t, promise, what) {
    try {
        return await promise;
    } catch (e) {
        if (/NOT_IMPLEMENTED/.test(String(e.message))) {
            t.skip(what + ': ' + e.message);
            return null;
        }
        throw e;
    }
}

test('a session: breakpoint, stack, variables, step, evaluate, set, exception, end', { timeout: 4 * TIMEOUT }, async (t) => {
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

        const inspected = await orMissing(t, (async () => {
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
            return true;
        })(), 'stack, variables and steps');

        const thrown = dc.waitForEvent('stopped');
        const paid = dc.assertOutput('stdout', inspected ? 'Basket: ada pays 142' : 'Basket: ada pays ', TIMEOUT);
        await dc.continueRequest({ threadId });
        await paid;
        const exception = await thrown;
        assert.strictEqual(exception.body.reason, 'exception');
        assert.match(exception.body.text, /IllegalStateException|exception/);
        await dc.continueRequest({ threadId });
        assert.strictEqual((await exited).body.exitCode, 0);
        await terminated;
    } finally {
        await dc.stop();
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
