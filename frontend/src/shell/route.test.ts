import { describe, expect, it } from 'vitest';
import { navigationTarget, parseFragment, resolveRoute, routeFragment, sameRoute } from './route';
import type { Route } from './route';

describe('parseFragment', () => {
  it.each([
    ['', { page: 'create', mode: 'simple' }],
    ['#', { page: 'create', mode: 'simple' }],
    ['#create', { page: 'create', mode: 'simple' }],
    ['#create/pipeline', { page: 'create', mode: 'pipeline' }],
    ['#/create/assistant', { page: 'create', mode: 'assistant' }],
    ['#create/sync', { page: 'create', mode: 'synchronization' }],
    ['#create/field-sync', { page: 'create', mode: 'synchronization' }],
    ['#create/unknown', { page: 'create', mode: 'simple' }],
    ['#/pipeline', { page: 'create', mode: 'simple' }],
    ['#field-sync', { page: 'create', mode: 'synchronization' }],
    ['#field-sync/abc', { page: 'create', mode: 'synchronization' }],
    ['#field-syncx', { page: 'create', mode: 'simple' }],
    ['#JOBS', { page: 'jobs' }],
    ['#  Settings ', { page: 'settings' }],
    ['#sources/extra', { page: 'sources' }],
    ['#nowhere', { page: 'create', mode: 'simple' }],
  ])('%j', (fragment, want) => {
    expect(parseFragment(fragment)).toEqual(want);
  });
});

describe('routes and fragments', () => {
  const pipeline: Route = { page: 'create', mode: 'pipeline' };

  it('writes the fragment each route parses back from', () => {
    const routes: [Route, string][] = [
      [{ page: 'create', mode: 'simple' }, '#create'],
      [pipeline, '#create/pipeline'],
      [{ page: 'create', mode: 'synchronization' }, '#create/synchronization'],
      [{ page: 'jobs', mode: 'assistant' }, '#jobs'],
    ];
    for (const [route, fragment] of routes) {
      expect(routeFragment(route)).toBe(fragment);
      expect(resolveRoute(parseFragment(fragment), route)).toEqual(route);
    }
  });

  it('keeps the create mode when a fragment names another page', () => {
    expect(resolveRoute(parseFragment('#jobs'), pipeline)).toEqual({ page: 'jobs', mode: 'pipeline' });
  });

  it.each([
    ['create', pipeline, { page: 'create', mode: 'simple' }],
    ['jobs', pipeline, { page: 'jobs', mode: 'pipeline' }],
    ['field-sync', { page: 'jobs', mode: 'simple' }, { page: 'create', mode: 'synchronization' }],
    ['synchronization', { page: 'jobs', mode: 'simple' }, { page: 'create', mode: 'synchronization' }],
    ['nowhere', pipeline, pipeline],
  ] as [string, Route, Route][])('navigating to %s from %j', (id, from, want) => {
    expect(navigationTarget(id, from)).toEqual(want);
  });

  it('compares modes only on the Create page', () => {
    expect(sameRoute({ page: 'jobs', mode: 'simple' }, { page: 'jobs', mode: 'pipeline' })).toBe(true);
    expect(sameRoute({ page: 'create', mode: 'simple' }, pipeline)).toBe(false);
  });
});
