// Shared inline styles of the screens. Colours, radii, shadows and the page
// font come only from the style sheet's --ql- tokens.
import type { JSX } from 'preact';

export type Style = JSX.CSSProperties;

export const cardStyle: Style = {
  background: 'var(--ql-surface-card)',
  border: '1px solid var(--ql-border-hairline)',
  borderRadius: 'var(--ql-radius-xl)',
  padding: '22px',
  marginBottom: '16px',
  boxShadow: 'var(--ql-shadow-card)',
};

export const primaryButtonStyle: Style = {
  background: 'var(--ql-gradient-violet)',
  color: 'var(--ql-white)',
  border: 'none',
  fontFamily: 'inherit',
  fontSize: '14.5px',
  fontWeight: 600,
  padding: '13px 26px',
  borderRadius: 'var(--ql-radius-pill)',
  cursor: 'pointer',
  boxShadow: 'var(--ql-shadow-cta)',
};

export const secondaryButtonStyle: Style = {
  background: 'transparent',
  color: 'var(--ql-text-body)',
  border: '1.5px solid var(--ql-border-control)',
  fontFamily: 'inherit',
  fontSize: '13px',
  fontWeight: 600,
  padding: '9px 18px',
  borderRadius: 'var(--ql-radius-pill)',
  cursor: 'pointer',
};

export const inputStyle: Style = {
  width: '100%',
  boxSizing: 'border-box',
  padding: '12px 14px',
  borderRadius: 'var(--ql-radius-md)',
  border: '1.5px solid var(--ql-border-control)',
  fontSize: '14.5px',
  fontFamily: 'inherit',
  background: 'var(--ql-surface-card)',
  color: 'var(--ql-text-primary)',
  outline: 'none',
};

export const badgeStyle: Style = {
  fontSize: '10.5px',
  fontWeight: 700,
  color: 'var(--ql-violet-700)',
  background: 'var(--ql-violet-50)',
  padding: '3px 8px',
  borderRadius: 'var(--ql-radius-pill)',
};

export const errorLineStyle: Style = {
  color: 'var(--ql-danger)',
  fontSize: '12.5px',
  marginTop: '10px',
};
