import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../i18n/runtime';
import { finishOnboarding } from '../store';

function Drawing({ step }: { step: number }) {
  return (
    <svg viewBox="0 0 160 90" width="300" height="170" aria-hidden="true" class="onb-drawing">
      {step === 0 && (
        <g>
          <rect x="10" y="20" width="62" height="46" rx="5" fill="var(--surface)" stroke="var(--border-strong)" />
          <rect x="18" y="40" width="46" height="5" rx="2" fill="var(--bar-track)" />
          <rect x="18" y="40" width="22" height="5" rx="2" fill="var(--cap-ok)" />
          <rect
            x="88"
            y="20"
            width="62"
            height="46"
            rx="5"
            fill="var(--surface)"
            stroke="var(--sel-ring)"
            stroke-width="2"
          />
          <rect x="96" y="40" width="46" height="5" rx="2" fill="var(--bar-track)" />
          <rect x="96" y="40" width="43" height="5" rx="2" fill="var(--critical)" />
          <rect x="118" y="52" width="24" height="8" rx="2" fill="var(--accent)" />
        </g>
      )}
      {step === 1 && (
        <g>
          <rect x="10" y="10" width="80" height="70" fill="#2a78d6" stroke="var(--text)" stroke-width="2" />
          <rect x="92" y="10" width="58" height="40" fill="#eb6834" />
          <rect x="92" y="52" width="34" height="28" fill="#1baf7a" />
          <rect x="128" y="52" width="22" height="28" fill="#eda100" />
        </g>
      )}
      {step === 2 && (
        <g>
          <rect x="10" y="16" width="70" height="12" rx="2" fill="var(--surface)" stroke="var(--border)" />
          <rect x="10" y="34" width="70" height="12" rx="2" fill="var(--sel)" stroke="var(--sel-ring)" />
          <rect x="10" y="52" width="70" height="12" rx="2" fill="var(--surface)" stroke="var(--border)" />
          <path d="M84 40h18m-6-5 6 5-6 5" stroke="var(--text-2)" fill="none" stroke-width="2" />
          <rect x="106" y="12" width="46" height="64" rx="4" fill="var(--sel-soft)" stroke="var(--sel-ring)" />
          <rect x="114" y="58" width="30" height="10" rx="2" fill="var(--accent)" />
        </g>
      )}
    </svg>
  );
}

export function OnboardingDialog() {
  const [step, setStep] = useState(0);
  const primary = useRef<HTMLButtonElement>(null);
  useEffect(() => primary.current?.focus(), [step]);
  // Escape skips the introduction, as the Skip button does; it stops here so no view behind reacts.
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      e.stopImmediatePropagation();
      finishOnboarding();
    };
    window.addEventListener('keydown', key, true);
    return () => window.removeEventListener('keydown', key, true);
  }, []);
  const last = step === 2;
  return (
    <div class="modal-backdrop">
      <div
        class="modal onboarding"
        role="dialog"
        aria-modal="true"
        aria-labelledby="onb-title"
        data-testid="onboarding"
      >
        <div class="onb-panel">
          <Drawing step={step} />
        </div>
        <h2 class="modal-title" id="onb-title">
          {t(`onb.${step + 1}.title`)}
        </h2>
        <p class="onb-text">{t(`onb.${step + 1}.text`)}</p>
        <div class="onb-dots" aria-hidden="true">
          {[0, 1, 2].map((i) => (
            <span key={i} class={i === step ? 'dot on' : 'dot'} />
          ))}
        </div>
        <div class="modal-buttons">
          <button class="btn btn-quiet" data-testid="onb-skip" onClick={finishOnboarding}>
            {t('onb.skip')}
          </button>
          <span class="spacer" />
          {step > 0 && (
            <button class="btn" data-testid="onb-prev" onClick={() => setStep(step - 1)}>
              {t('onb.prev')}
            </button>
          )}
          <button
            ref={primary}
            class="btn btn-primary"
            data-testid={last ? 'onb-start' : 'onb-next'}
            onClick={() => (last ? finishOnboarding() : setStep(step + 1))}
          >
            {last ? t('onb.start') : t('onb.next')}
          </button>
        </div>
      </div>
    </div>
  );
}
