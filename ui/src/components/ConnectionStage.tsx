import { useEffect, useRef, useState } from "preact/hooks";
import { memo } from "preact/compat";
import type { Ref } from "preact";
import { Icon } from "./Icon.tsx";
import { RouteLabel } from "./RouteLabel.tsx";
import type { RouteLabelText } from "../i18n/routeName.ts";
import "./connection.css";
import type { ConnectionPhase } from "../connection/machine.ts";
import type { Translate } from "../i18n/types.ts";
import { isBusyLook, isStopping, latencyKind, latencyText, orbTexts, stageTitle } from "../connection/labels.ts";

type Effect = "burst" | "cancel" | "implode" | "fail";
const EFFECT_MS = 1400;
const PARTICLES = Array.from({ length: 14 }, (_, i) => ({
  angle: (360 / 14) * i + (i % 2 ? 9 : -6),
  delay: (0.137 * i) % 1.4,
  distance: 128 + ((37 * i) % 26),
}));
const SPARKS = Array.from({ length: 12 }, (_, i) => ({ angle: 30 * i + 15, delay: (i % 3) * 0.04 }));

// The ring around the orb never changes, so it is drawn once.
const OrbRing = memo(function OrbRing() {
  return (
    <svg class="orb-ring" viewBox="0 0 240 240" aria-hidden="true">
      <defs>
        <linearGradient id="orb-ring-gradient" x1="0" y1="0" x2="1" y2="1">
          <stop offset="0%" stop-color="var(--aurora-a)" />
          <stop offset="55%" stop-color="var(--aurora-b)" />
          <stop offset="100%" stop-color="var(--aurora-c)" />
        </linearGradient>
      </defs>
      <circle class="ring-track" cx="120" cy="120" r="112" />
      <circle class="ring-arc" cx="120" cy="120" r="112" stroke="url(#orb-ring-gradient)" />
    </svg>
  );
});

function effectFor(previous: ConnectionPhase, next: ConnectionPhase): Effect | null {
  if (next === "connected") return "burst";
  if (next === "canceling") return "cancel";
  if (next === "failed") return "fail";
  if (next === "idle" && (previous === "disconnecting" || previous === "connected")) return "implode";
  return null;
}

// The transient effect of entering a phase; a counter restarts its animation.
function usePhaseEffect(phase: ConnectionPhase): { effect: Effect | null; key: number } {
  const previous = useRef(phase);
  const [current, setCurrent] = useState<{ effect: Effect | null; key: number }>({ effect: null, key: 0 });
  useEffect(() => {
    const effect = previous.current === phase ? null : effectFor(previous.current, phase);
    previous.current = phase;
    if (!effect) return;
    setCurrent((c) => ({ effect, key: c.key + 1 }));
    const timer = setTimeout(() => setCurrent((c) => ({ ...c, effect: null })), EFFECT_MS);
    return () => clearTimeout(timer);
  }, [phase]);
  return current;
}

// How long the particles take to fade out (their container's opacity transition).
const PARTICLE_FADE_MS = 500;

// The particles are built only while they show, connected and fading out after it: an idle page
// holds none of them (fourteen animated elements cost the page's renderer several megabytes).
function useParticlesBuilt(showing: boolean): boolean {
  const [fading, setFading] = useState(false);
  const wasShowing = useRef(showing);
  useEffect(() => {
    const left = wasShowing.current && !showing;
    wasShowing.current = showing;
    if (!left) return;
    setFading(true);
    const timer = setTimeout(() => setFading(false), PARTICLE_FADE_MS);
    return () => clearTimeout(timer);
  }, [showing]);
  return showing || fading;
}

export interface ConnectionStageProps {
  t: Translate;
  phase: ConnectionPhase;
  connected: boolean;
  busy: boolean;
  elapsedLabel: string;
  hint: string;
  routeLabel: RouteLabelText;
  latency: number | null | undefined;
  routeListOpen: boolean;
  routeTesting: boolean;
  smartSplit: boolean;
  routeTriggerRef: Ref<HTMLButtonElement>;
  onToggle(): void;
  onOpenRoutes(): void;
  onToggleSmartSplit(): void;
  onTestRoute(): void;
}

export function ConnectionStage(props: ConnectionStageProps) {
  const { t, phase, connected, busy, routeTesting } = props;
  const { effect, key } = usePhaseEffect(phase);
  const view = { phase, busy, connected };
  const orb = orbTexts(view, t);
  const shownPhase = phase === "reconnecting" ? "connecting" : phase;
  const signal = latencyKind(props.latency, 150, 260);
  const underTitle = connected && !busy ? props.elapsedLabel : props.hint;
  const particlesBuilt = useParticlesBuilt(shownPhase === "connected");
  return (
    <section class="connection-stage" data-phase={shownPhase} data-effect={effect ?? undefined}>
      <div class="stage-ambient" aria-hidden="true" />
      <div class="orb-field">
        <div class="orb-halo" aria-hidden="true" />
        {[0, 1, 2].map((i) => (
          <span key={i} class={`orb-ripple ripple-${i}`} aria-hidden="true" />
        ))}
        <div class="orb-particles" aria-hidden="true">
          {particlesBuilt &&
            PARTICLES.map((p, i) => (
              <span
                key={i}
                class="orb-particle"
                style={{
                  "--angle": `${p.angle}deg`,
                  "--delay": `${p.delay.toFixed(3)}s`,
                  "--distance": `${p.distance}px`,
                }}
              />
            ))}
        </div>
        <OrbRing />
        {effect && (
          <div class="orb-effect" key={key} aria-hidden="true">
            <span class="shock-ring" />
            <span class="shock-ring second" />
            {effect === "burst" &&
              SPARKS.map((s, i) => (
                <span key={i} class="orb-spark" style={{ "--angle": `${s.angle}deg`, "--delay": `${s.delay}s` }} />
              ))}
          </div>
        )}
        <button
          type="button"
          class="orb"
          title={orb.title}
          aria-label={orb.label}
          aria-busy={isBusyLook(view)}
          disabled={routeTesting || isStopping(phase)}
          onClick={props.onToggle}
        >
          <Icon name="power" />
        </button>
      </div>
      <h1 class="stage-title">{stageTitle(view, t)}</h1>
      <p class="stage-hint" aria-live="polite">
        {underTitle}
      </p>
      <div class="route-row">
        <button
          type="button"
          class={`route-pill${props.routeListOpen ? " is-open" : ""}`}
          ref={props.routeTriggerRef}
          disabled={busy || routeTesting}
          aria-haspopup="listbox"
          aria-expanded={props.routeListOpen}
          onClick={props.onOpenRoutes}
        >
          <span class={`signal signal-${signal}`} aria-hidden="true">
            <i />
            <i />
            <i />
          </span>
          <span class="route-name" title={props.routeLabel.text}>
            <RouteLabel {...props.routeLabel} />
          </span>
          <span class="route-latency">{routeTesting ? t("测速中…", "Pinging…") : latencyText(props.latency, t)}</span>
          <Icon name="down" />
        </button>
        <button
          type="button"
          class={`icon-button route-test${routeTesting ? " is-spinning" : ""}`}
          title={t("测试当前线路", "Test current route")}
          aria-label={t("测试当前线路", "Test current route")}
          disabled={busy || routeTesting}
          onClick={props.onTestRoute}
        >
          <Icon name="activity" />
        </button>
      </div>
      <div class="stage-dock">
        <button
          type="button"
          role="switch"
          aria-checked={props.smartSplit}
          class={`split-switch${props.smartSplit ? " is-on" : ""}`}
          onClick={props.onToggleSmartSplit}
        >
          <span class="split-text">
            <strong>{t("智能分流", "Smart routing")}</strong>
            <small>{props.smartSplit ? t("国内直连", "China (mainland) direct") : t("全部代理", "All via VPN")}</small>
          </span>
          <span class="split-knob" aria-hidden="true" />
        </button>
      </div>
    </section>
  );
}
